# shellcheck shell=bash
# Sourced by the scripts that make a fresh Debian 12 root with mmdebstrap
# (packaging/check-install, packaging/check-fresh-root, lab/image): the one
# place that says where the root's packages come from, so that its apt
# reaches the package mirror the way this machine's own apt does.

# The machine's own apt sources when it has them in deb822 form, else
# Debian's mirror: mmdebstrap's MIRROR argument, which becomes the root's
# sources too.
debian_root_sources() {
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    echo /etc/apt/sources.list.d/debian.sources
  else
    echo http://deb.debian.org/debian
  fi
}

# The proxy settings of this machine's apt (Acquire::http::Proxy and the
# like), as mmdebstrap --aptopt arguments, one a line: mmdebstrap uses them
# and writes them into the root, where its apt uses them too.
debian_root_aptopts() {
  apt-config dump 2>/dev/null |
    sed -n 's/^\(Acquire::[A-Za-z]*::Proxy\(::[^ ]*\)\{0,1\}\) \(".*"\);$/--aptopt=\1 \3/p'
}

# debian_root_tar TARBALL [MMDEBSTRAP-OPTION...]: a fresh bookworm root of
# the apt variant (nothing but apt and what it needs, and what the options
# include) as a tarball.
debian_root_tar() {
  local tarball=$1 option
  shift
  local aptopts=()
  while IFS= read -r option; do aptopts+=("$option"); done < <(debian_root_aptopts)
  mmdebstrap --quiet --variant=apt "${aptopts[@]}" "$@" bookworm "$tarball" "$(debian_root_sources)"
}
