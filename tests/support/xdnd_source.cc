// A drag source of the GUI's tests that speaks the X drag-and-drop protocol itself, so a
// drop needs no pointer, no grab and no window manager's help:
//
//   veltrino-xdnd-source [--leave] <window id> <x> <y> <path>...
//
// It offers the paths as a text/uri-list, moves onto the window towards (x, y) of that
// window (three positions, the last at (x, y), each after the target's answer to the one
// before), drops, hands the
// list over when asked and waits for the target to say it has finished. It prints one
// line per step ("status accept=1", "data", "finished success=1") and exits 0 when the
// target accepted and finished the drop, 1 when it refused it, 2 on a protocol fault or
// after 60 seconds without the next step. With --leave it moves off again instead of
// dropping, as a drag that passes over the window does, and exits 0 once it has left.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kProtocolVersion = 5;
constexpr auto kStepTimeout = std::chrono::seconds(60);

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, action_copy, uri_list, targets;
};

Atoms intern(Display* display) {
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  return {atom("XdndAware"),      atom("XdndEnter"),     atom("XdndPosition"),
          atom("XdndStatus"),     atom("XdndLeave"),     atom("XdndDrop"),
          atom("XdndFinished"),   atom("XdndSelection"), atom("XdndActionCopy"),
          atom("text/uri-list"),  atom("TARGETS")};
}

void send_message(Display* display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// The next event, or false when none came within the step's time.
bool next_event(Display* display, XEvent& event) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (!XPending(display)) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval wait{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ConnectionNumber(display), &readable);
    select(ConnectionNumber(display) + 1, &readable, nullptr, nullptr, &wait);
  }
  XNextEvent(display, &event);
  return true;
}

// The server's time now: the stamp of a property change on our own window.
Time server_time(Display* display, Window own) {
  const unsigned char none = 0;
  XChangeProperty(display, own, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &none, 0);
  XEvent event;
  while (next_event(display, event)) {
    if (event.type == PropertyNotify && event.xproperty.window == own) return event.xproperty.time;
  }
  return CurrentTime;
}

// The version of the protocol the target speaks, 0 when it takes no drops.
long target_version(Display* display, Window target, const Atoms& atoms) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  if (XGetWindowProperty(display, target, atoms.aware, 0, 1, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1 && format == 32) {
    version = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return version;
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) continue;
    list += uri;
    list += "\r\n";
    g_free(uri);
  }
  return list;
}

void answer_request(Display* display, const XSelectionRequestEvent& request, const Atoms& atoms,
                    const std::string& list) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const Atom property = request.property == None ? request.target : request.property;
  if (request.selection == atoms.selection && request.target == atoms.uri_list) {
    XChangeProperty(display, request.requestor, property, atoms.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    reply.xselection.property = property;
    std::printf("data\n");
  } else if (request.selection == atoms.selection && request.target == atoms.targets) {
    const Atom offered[] = {atoms.targets, atoms.uri_list};
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
    reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
  std::fflush(stdout);
}

int fault(const char* what) {
  std::printf("fault %s\n", what);
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool leave = argc > 1 && std::string(argv[1]) == "--leave";
  if (leave) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: veltrino-xdnd-source [--leave] <window id> <x> <y> <path>...\n");
    return 2;
  }
  const Window target = std::strtoul(argv[1], nullptr, 0);
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  const std::string list = uri_list(std::vector<std::string>(argv + 4, argv + argc));

  Display* display = XOpenDisplay(nullptr);
  if (!display) return fault("no display");
  const Atoms atoms = intern(display);
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask;
  const Window own = XCreateWindow(display, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask, &attributes);

  const long version = std::min(kProtocolVersion, target_version(display, target, atoms));
  if (version < 3) return fault("target takes no drops");
  const Time time = server_time(display, own);
  XSetSelectionOwner(display, atoms.selection, own, time);
  if (XGetSelectionOwner(display, atoms.selection) != own) return fault("selection not ours");

  int root_x = 0, root_y = 0;
  Window child = None;
  XTranslateCoordinates(display, target, root, x, y, &root_x, &root_y, &child);

  send_message(display, target, atoms.enter, static_cast<long>(own), version << 24,
               static_cast<long>(atoms.uri_list), 0, 0);
  bool accepted = false;
  XEvent event;
  // Each position waits for the target's status to the one before, as a pointer would;
  // the last one is (x, y).
  for (int step = 0; step < 3; ++step) {
    send_message(display, target, atoms.position, static_cast<long>(own), 0,
                 (static_cast<long>(root_x + step - 2) << 16) | (root_y + step - 2), static_cast<long>(time),
                 static_cast<long>(atoms.action_copy));
    for (;;) {
      if (!next_event(display, event)) return fault("no status");
      if (event.type == SelectionRequest) {
        answer_request(display, event.xselectionrequest, atoms, list);
      } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status) {
        accepted = (event.xclient.data.l[1] & 1) != 0;
        std::printf("status accept=%d\n", accepted ? 1 : 0);
        std::fflush(stdout);
        break;
      }
    }
  }
  if (leave || !accepted) {
    send_message(display, target, atoms.leave, static_cast<long>(own), 0, 0, 0, 0);
    std::printf("left\n");
    std::fflush(stdout);
    XCloseDisplay(display);
    return accepted ? 0 : 1;
  }

  // The drop lands where the last position was.
  send_message(display, target, atoms.drop, static_cast<long>(own), 0, static_cast<long>(time), 0, 0);
  for (;;) {
    if (!next_event(display, event)) return fault("not finished");
    if (event.type == SelectionRequest) {
      answer_request(display, event.xselectionrequest, atoms, list);
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
      const bool success = version < 5 || (event.xclient.data.l[1] & 1) != 0;
      std::printf("finished success=%d\n", success ? 1 : 0);
      std::fflush(stdout);
      XCloseDisplay(display);
      return success ? 0 : 1;
    }
  }
}
