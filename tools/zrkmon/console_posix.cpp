// The live view's terminal on Linux (view.h).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "text.h"
#include "view.h"

namespace zrkmon {

void setUpConsole(Console &c) {
  const int fd = fileno(consoleStream());
  if (!isatty(fd)) return;  // a file or a pipe: plain lines
  c.live = true;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) c.width = std::max<int>(size.ws_col, 20);
}

// A terminal interprets ANSI sequences, where the Windows view uses the
// console's cursor call: up to the first line of the last frame.
void redraw(Console &c, const std::vector<std::string> &lines) {
  std::string up;
  if (c.drawnLines) up = "\r\x1b[" + std::to_string(c.drawnLines) + "A";
  writeFrame(c, up, lines);
}

}  // namespace zrkmon
