// Which host file a DOS name reaches, in a fresh directory of the real file system.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix_host.h"

namespace kestrin::host {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

std::string read_all(PosixHost& host, Handle handle) {
  std::string out;
  char buffer[512];
  for (;;) {
    const TransferResult got = host.read(handle, buffer, sizeof buffer);
    if (!got.status.ok() || got.count == 0) return out;
    out.append(buffer, got.count);
  }
}

std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  closedir(dir);
  return names;
}

// Counted one by one, so that it needs no /proc.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

// Each test runs in a directory of its own under /tmp whose name has an 8.3
// form ("kAb3xYz"), so that absolute names can reach it too. A test that
// creates files makes that directory its root first (as root), so that no
// name, right or wrong, reaches anything outside it.
class PosixNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = removed_ = pattern;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    previous_ = previous;
    enter("");
  }

  void TearDown() override {
    if (real_root_ >= 0) {
      ASSERT_EQ(fchdir(real_root_), 0);
      ASSERT_EQ(chroot("."), 0);
      ::close(real_root_);
    }
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    nftw(
        removed_.c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return std::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  // Makes the test's directory the root directory and the working directory,
  // until the end of the test. False when not root: where a process may not
  // change its root, it may not write at the machine's root either.
  bool enter_private_root() {
    if (geteuid() != 0) return false;
    real_root_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (real_root_ < 0 || chroot(top_.c_str()) != 0) return false;
    top_.clear();
    enter("");
    return true;
  }

  // Makes `sub` (below the test's directory) the working directory.
  void enter(const std::string& sub) {
    const std::string path = top_ + "/" + sub;
    mkdir(path.c_str(), 0755);
    ASSERT_EQ(chdir(path.c_str()), 0);
  }

  // The name that the run-time makes of `given` (8.3 components, '\' between
  // them) in the working directory: canonical in upper case, spelled as given.
  DosPath here(std::string_view given) {
    DosPath path{"C:\\", "C:\\"};
    const auto end_component = [&path](char separator) {
      path.separators.push_back(path.canonical.size());
      path.canonical += separator;
      path.spelling += separator;
    };
    const DirectoryPath working = host_.current_directory('C').value();
    for (const std::string& directory : working) {
      path.canonical += directory;
      path.spelling += directory;
      end_component('\\');
    }
    for (const char c : given) {
      if (c == '\\' || c == '/') {
        end_component(c);
      } else {
        path.canonical += upper(std::string_view(&c, 1));
        path.spelling += c;
      }
    }
    return path;
  }

  // A host path in DOS form: "/tmp/kAb3xYz" as "\tmp\kAb3xYz".
  static std::string dos_form_of(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  // The working directory in DOS form, "tmp\kAb3xYz\sub".
  std::string dos_working_directory() {
    std::string text;
    const DirectoryPath working = host_.current_directory('C').value();
    for (const std::string& directory : working) {
      text += (text.empty() ? "" : "\\") + directory;
    }
    return text;
  }

  // An absolute name spelled as given: "C:\TMP\KAB3XYZ\..." and the like.
  DosPath absolute(std::string_view spelled) { return {upper(spelled), std::string(spelled)}; }

  // What opening `path` for reading finds: the file's text, or the DOS error.
  std::string text_at(const DosPath& path) {
    const OpenResult opened = host_.open(path, Access::kRead);
    if (!opened.status.ok())
      return "error " + std::to_string(static_cast<int>(opened.status.error));
    std::string text = read_all(host_, opened.handle);
    host_.close(opened.handle);
    return text;
  }

  std::string top_;  // the test's directory: "" once it is the root
  std::string removed_;
  std::string previous_;
  int real_root_ = -1;
  PosixHost host_{0, nullptr};
};

TEST_F(PosixNamesTest, FindsTheFileWhateverTheCaseOfItsName) {
  struct Case {
    std::vector<std::string> entries;
    std::string given;
    std::string opens;  // the entry opened; empty: file not found
  };
  const std::vector<Case> cases = {
      {{"messages"}, "messages", "messages"},
      {{"MESSAGES"}, "messages", "MESSAGES"},
      {{"Messages"}, "messages", "Messages"},
      {{"messages", "MESSAGES"}, "messages", "messages"},
      {{"messages", "MESSAGES"}, "MESSAGES", "MESSAGES"},
      {{"mESSAGES", "MESSAGEs", "Messages"}, "messages", "MESSAGEs"},  // first in byte order
      {{"MESSAGES"}, "messages. ", "MESSAGES"},  // a blank after the given name
      {{"messages", "MESSAGES"}, "messages. ", "messages"},
      {{"nodes"}, "NODES ", "nodes"},
      {{"NODES ", "nodes "}, "nodes ", "nodes "},  // a host name that ends in a blank
      {{"longfilename"}, "LONGFILE.NAM", "longfilename"},
      {{"nodes.data"}, "NODES.DAT", "nodes.data"},
      {{"longfilename.txt"}, "LONGFILE.TXT", ""},  // a second dot: no 8.3 form
      {{"mylog.txt"}, "MYLOG.TX", ""},
      {{".messages"}, "MESSAGES", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.given);
    enter("case" + std::to_string(i));
    for (const std::string& entry : c.entries) write_file(entry, entry);
    const OpenResult opened = host_.open(here(c.given), Access::kRead);
    if (c.opens.empty()) {
      EXPECT_EQ(opened.status.error, dos::kFileNotFound);
      EXPECT_EQ(opened.handle, kNoHandle);
    } else {
      ASSERT_TRUE(opened.status.ok());
      EXPECT_EQ(read_all(host_, opened.handle), c.opens);
      EXPECT_FALSE(host_.device_info(opened.handle).character_device);
      EXPECT_TRUE(host_.close(opened.handle).ok());
    }
    enter("");
  }
}

TEST_F(PosixNamesTest, DirectoriesOnTheWay) {
  mkdir("Data", 0755);
  write_file("Data/nodes.dat", "nodes");
  write_file("plain", "");
  struct Case {
    std::string given;
    Access access;
    Status status;
  };
  const std::vector<Case> cases = {
      {"data\\nodes.dat", Access::kRead, {}},
      {"DATA/NODES.DAT", Access::kReadWrite, {}},
      {"data\\missing", Access::kRead, {dos::kFileNotFound, dos::kFileNotFound}},
      {"nodir\\nodes.dat", Access::kRead, {dos::kPathNotFound, dos::kPathNotFound}},
      {"plain\\nodes.dat", Access::kRead, {dos::kPathNotFound, dos::kPathNotFound}},
      {"data\\\\nodes.dat", Access::kRead, {dos::kPathNotFound, dos::kPathNotFound}},
      // A directory never opens as a file.
      {"data", Access::kRead, {dos::kAccessDenied, dos::kAccessDenied}},
      {"DATA", Access::kReadWrite, {dos::kAccessDenied, dos::kAccessDenied}},
      {"data\\", Access::kRead, {dos::kAccessDenied, dos::kAccessDenied}},
  };
  const int descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const OpenResult opened = host_.open(here(c.given), c.access);
    EXPECT_EQ(opened.status.error, c.status.error);
    EXPECT_EQ(opened.status.extended, c.status.extended);
    if (opened.status.ok()) {
      EXPECT_EQ(read_all(host_, opened.handle), "nodes");
      host_.close(opened.handle);
    } else {
      EXPECT_EQ(opened.handle, kNoHandle);
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// A "." or ".." never reaches the system as a step of its own, however the
// name came to hold one: such a name designates nothing.
TEST_F(PosixNamesTest, DotComponentsDesignateNothing) {
  enter_private_root();
  mkdir("sub", 0755);
  write_file("nodes", "parent");
  write_file("sub/nodes", "sub");
  const std::string dos_top = "C:" + dos_form_of(top_);
  for (const std::string& name :
       {dos_top + "\\sub\\..\\nodes", dos_top + "\\sub\\.\\nodes", dos_top + "\\..\\nodes",
        dos_top + "/sub/../nodes", std::string("C:\\..")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text_at(absolute(name)), "error 3");
    EXPECT_EQ(host_.create(absolute(name + "x")).error, dos::kPathNotFound);
    EXPECT_EQ(PosixInspector(host_).describe(absolute(name)).host_path, "");
  }
  EXPECT_EQ(entries_of("."), (std::set<std::string>{"nodes", "sub"}));
  EXPECT_EQ(entries_of("sub"), std::set<std::string>{"nodes"});
}

TEST_F(PosixNamesTest, AbsoluteNames) {
  mkdir("Data", 0755);
  write_file("Data/nodes.dat", "nodes");
  std::string dos_root = top_;  // "/tmp/kAb3xYz" as "\tmp\kAb3xYz"
  std::replace(dos_root.begin(), dos_root.end(), '/', '\\');
  std::string slashes = top_;
  const std::vector<std::string> names = {
      "C:" + dos_root + "\\Data\\nodes.dat",
      "C:" + slashes + "/Data/nodes.dat",
      upper("C:" + dos_root + "\\DATA\\NODES.DAT"),
      "C:" + dos_root + "/data\\NODES.DAT",
  };
  // Once with the working directory asked for, as a relative name does, and
  // once from the root alone.
  host_.current_directory('C');
  PosixHost from_root(0, nullptr);
  for (PosixHost* host : {&host_, &from_root}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const OpenResult opened = host->open(absolute(name), Access::kRead);
      ASSERT_TRUE(opened.status.ok());
      EXPECT_EQ(read_all(*host, opened.handle), "nodes");
      host->close(opened.handle);
    }
  }
  const OpenResult other_drive =
      host_.open(absolute("D:" + dos_root + "\\Data\\nodes.dat"), Access::kRead);
  EXPECT_EQ(other_drive.status.error, dos::kPathNotFound);
  EXPECT_FALSE(host_.current_directory('D').has_value());
}

// A name that starts with the working directory is looked up from there, so
// a working directory that has no DOS form still serves; any other name is
// looked up from the root.
TEST_F(PosixNamesTest, NamesFromTheWorkingDirectoryOrFromTheRoot) {
  enter_private_root();
  // A component with a "\\" in it, beside the two directories it would be
  // taken for if it were looked up from the root.
  mkdir("x\\y", 0755);
  write_file("x\\y/nodes", "right");
  mkdir("x", 0755);
  mkdir("x/y", 0755);
  write_file("x/y/nodes", "decoy");
  enter("x\\y");
  OpenResult opened = host_.open(here("NODES"), Access::kRead);
  ASSERT_TRUE(opened.status.ok());
  EXPECT_EQ(read_all(host_, opened.handle), "right");
  host_.close(opened.handle);
  // Spelled in full, with '\\' or '/' between its components, the name
  // reaches the two directories that it names.
  std::string slashed = "C:\\" + dos_working_directory() + "\\nodes";
  for (const char separator : {'\\', '/'}) {
    std::replace(slashed.begin(), slashed.end(), slashed[2], separator);
    opened = host_.open({upper(slashed), slashed}, Access::kRead);
    ASSERT_TRUE(opened.status.ok()) << slashed;
    EXPECT_EQ(read_all(host_, opened.handle), "decoy");
    host_.close(opened.handle);
  }
  ASSERT_TRUE(host_.create(here("NEW.LOG")).ok());
  EXPECT_EQ(entries_of("."), (std::set<std::string>{"new.log", "nodes"}));
  EXPECT_EQ(entries_of(top_ + "/x/y"), std::set<std::string>{"nodes"});

  // Absolute names run in sub\deeper: the whole working directory, a part of
  // it, and names that start like it or are as long as it but lead elsewhere.
  enter("sub");
  write_file("nodes", "sub");
  enter("sub/deeper");
  write_file("nodes", "deeper");
  mkdir("r", 0755);
  write_file("r/nodes", "r");
  const std::string directory = dos_working_directory();
  const std::string parent = directory.substr(0, directory.rfind('\\'));
  struct Case {
    std::string name;
    std::string opens;  // empty: path not found
  };
  const std::vector<Case> cases = {
      {"C:\\" + directory + "\\nodes", "deeper"},
      {"C:/" + directory + "/nodes", "deeper"},
      {"C:\\" + parent + "\\nodes", "sub"},
      {"C:\\" + directory + "x\\nodes", ""},
      {"C:\\" + directory + "xr\\nodes", ""},
      {"C:\\" + directory.substr(0, directory.size() - 1) + "X\\nodes", ""},
      {"C:\\" + std::string(directory.size(), 'Q') + "\\nodes", ""},
      {"C:\\QQQ\\nodes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened = host_.open({upper(c.name), c.name}, Access::kRead);
    if (c.opens.empty()) {
      EXPECT_EQ(opened.status.error, dos::kPathNotFound);
      EXPECT_EQ(host_.create({upper(c.name), c.name}).error, dos::kPathNotFound);
    } else {
      ASSERT_TRUE(opened.status.ok());
      EXPECT_EQ(read_all(host_, opened.handle), c.opens);
      host_.close(opened.handle);
    }
  }
  EXPECT_EQ(entries_of("."), (std::set<std::string>{"nodes", "r"})) << "nothing created here";
}

// With the host root as the working directory, names are looked up from the
// root: here the test's directory, made the root.
TEST_F(PosixNamesTest, NamesRelativeToTheRoot) {
  if (!enter_private_root()) GTEST_SKIP() << "needs root to make the test's directory a root";
  mkdir("sub", 0755);
  mkdir("sub/deeper", 0755);
  write_file("sub/nodes", "sub");
  write_file("sub/deeper/nodes", "deeper");
  EXPECT_EQ(dos_working_directory(), "");
  EXPECT_EQ(text_at(here("sub\\nodes")), "sub");
  EXPECT_EQ(text_at(absolute("C:\\SUB\\deeper\\NODES")), "deeper");
  EXPECT_EQ(text_at(here("deeper\\nodes")), "error 3");
  EXPECT_TRUE(host_.create(here("sub\\ROOTED.LOG")).ok());
  EXPECT_TRUE(host_.create(here("ROOTED.LOG")).ok());
  EXPECT_EQ(entries_of("/"), (std::set<std::string>{"rooted.log", "sub"}));
  EXPECT_EQ(entries_of("/sub"), (std::set<std::string>{"deeper", "nodes", "rooted.log"}));
}

TEST_F(PosixNamesTest, CreateMakesTheStoredNameInLowerCase) {
  enter_private_root();
  const mode_t previous_mask = umask(022);
  mkdir("Data", 0755);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MYLOG.TXT", "mylog.txt"},        {"messages. ", "messages"},
      {"ABCDEFGH.IJK", "abcdefgh.ijk"},  {"Nodes ", "nodes"},
      {"data\\New.Log", "Data/new.log"}, {"DATA\\EMPTY.", "Data/empty"},
  };
  for (const auto& [given, created] : cases) {
    SCOPED_TRACE(given);
    ASSERT_TRUE(host_.create(here(given)).ok());
    struct stat info {};
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(info.st_size, 0);
    const OpenResult reopened = host_.open(here(given), Access::kReadWrite);
    EXPECT_TRUE(reopened.status.ok());
    host_.close(reopened.handle);
  }
  umask(previous_mask);
  EXPECT_EQ(entries_of("."),
            (std::set<std::string>{"Data", "abcdefgh.ijk", "messages", "mylog.txt", "nodes"}));
  EXPECT_EQ(entries_of("Data"), (std::set<std::string>{"empty", "new.log"}));
}

TEST_F(PosixNamesTest, CreateNeverShortensAFileAndNeedsItsDirectory) {
  enter_private_root();
  write_file("mylog.txt", "kept");
  EXPECT_TRUE(host_.create(here("MYLOG.TXT")).ok());
  const OpenResult opened = host_.open(here("mylog.txt"), Access::kRead);
  ASSERT_TRUE(opened.status.ok());
  EXPECT_EQ(read_all(host_, opened.handle), "kept");
  host_.close(opened.handle);

  const Status no_directory = host_.create(here("NODIR\\MYLOG.TXT"));
  EXPECT_EQ(no_directory.error, dos::kPathNotFound);
  EXPECT_EQ(host_.create(absolute("D:\\MYLOG.TXT")).error, dos::kPathNotFound);
  EXPECT_TRUE(host_.create(here("NUL")).ok());
  EXPECT_EQ(entries_of("."), std::set<std::string>{"mylog.txt"});
}

TEST_F(PosixNamesTest, NulAndConAreDevices) {
  for (const char* given : {"NUL", "nul ", "nul."}) {
    SCOPED_TRACE(given);
    const OpenResult opened = host_.open(here(given), Access::kReadWrite);
    ASSERT_TRUE(opened.status.ok());
    const DeviceInfo info = host_.device_info(opened.handle);
    EXPECT_TRUE(info.character_device);
    EXPECT_FALSE(info.console_output);
    EXPECT_TRUE(host_.set_raw(opened.handle).ok());
    const TransferResult written = host_.write(opened.handle, "abc", 3);
    EXPECT_EQ(written.count, 3u);
    EXPECT_TRUE(written.status.ok());
    EXPECT_TRUE(host_.close(opened.handle).ok());
  }
  // Only the bare words: with an extension, or another device word, a file name.
  for (const char* given : {"NUL.TXT", "PRN", "CONS"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(host_.open(here(given), Access::kRead).status.error, dos::kFileNotFound);
  }

  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  const OpenResult console = host_.open(here("con"), Access::kReadWrite);
  if (terminal < 0) {
    EXPECT_EQ(console.status.error, dos::kNoSuchUnit);
  } else {
    ::close(terminal);
    ASSERT_TRUE(console.status.ok());
    EXPECT_TRUE(host_.device_info(console.handle).console_output);
    host_.close(console.handle);
  }
}

}  // namespace
}  // namespace kestrin::host
