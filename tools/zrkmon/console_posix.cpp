// The live view's terminal on Linux (view.h).
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// A terminal hands its input over line by line and echoes it; for single
// keys it goes to non-canonical mode without echo (Ctrl+C still signals),
// and back at the end.
bool startKeys(Console &c) {
  termios t{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return false;
  c.saved.resize(sizeof t);
  std::memcpy(c.saved.data(), &t, sizeof t);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
  c.keys = true;
  return true;
}

int readKey(Console &c, unsigned ms) {
  if (!c.keys) return 0;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  unsigned char key = 0;
  if (poll(&p, 1, static_cast<int>(ms)) <= 0 || !(p.revents & POLLIN)) return 0;
  return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

void endKeys(Console &c) {
  if (!c.keys) return;
  termios t{};
  std::memcpy(&t, c.saved.data(), sizeof t);
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  c.keys = false;
}

}  // namespace zrkmon
