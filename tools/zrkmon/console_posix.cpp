// The live view's terminal on Linux (view.h).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "view.h"

namespace zrkmon {

void setUpConsole(Console &c) {
  if (!isatty(STDOUT_FILENO)) return;  // a file or a pipe: plain lines
  c.live = true;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) c.width = std::max<int>(size.ws_col, 20);
}

// A terminal interprets ANSI sequences, where the Windows view uses the
// console's cursor call: up to the first line of the last frame. Lines
// are padded to the width (and cut to it, so none wraps) so that each
// overwrites its predecessor completely.
void redraw(Console &c, const std::vector<std::string> &lines) {
  std::string frame;
  if (c.drawnLines) frame = "\r\x1b[" + std::to_string(c.drawnLines) + "A";
  for (std::string l : lines) {
    l.resize(static_cast<size_t>(c.width - 1), ' ');
    frame += l + "\n";
  }
  std::fputs(frame.c_str(), stdout);
  std::fflush(stdout);
  c.drawnLines = lines.size();
}

}  // namespace zrkmon
