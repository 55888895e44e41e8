// Before anything else runs: standard input, output and error are open.
// Where the program was started with one of them closed, /dev/null takes its
// place, so that no file the program opens (the image file) can become
// descriptor 1 and receive the program's own text over its data.
//
// Nothing calls this: it is built into each program that links the layer
// rather than into the layer's archive, which would leave it out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Early among the constructors, before any that might open a file.
__attribute__((constructor(101))) void OpenStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; Fd++) {
    if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is Fd itself. Without /dev/null (a bare
    // chroot) a directory holds the place: it reads and writes nothing.
    int Placeholder = open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY);
    if (Placeholder < 0) Placeholder = open("/", O_RDONLY | O_DIRECTORY);
    if (Placeholder >= 0 && Placeholder != Fd) {
      dup2(Placeholder, Fd);
      close(Placeholder);
    }
  }
}

}  // namespace
