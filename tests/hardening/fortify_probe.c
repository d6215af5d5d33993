/* Copies its argument into a 16-byte buffer. Built with the hardening flags
 * of kestrin, the copy goes through the fortified strcpy, which ends the
 * program before it writes past the buffer; built without them, a long
 * argument overwrites the stack. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char buffer[16];
  if (argc != 2) return 2;
  strcpy(buffer, argv[1]);
  puts(buffer);
  return 0;
}
