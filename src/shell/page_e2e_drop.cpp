/*
 * Plays the source side of an XDND drag. drop_files reads the target's protocol version, makes a
 * small window that owns the drag selection, and announces the drag with enter and position
 * messages. One loop then serves the target's requests for the URI list, sends the drop once a
 * status accepts it, and ends when the target reports that it finished. A single deadline covers
 * the wait for the time stamp and this exchange.
 */
#include "src/shell/page_e2e_drop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace velmora::shell::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the connection on every return from drop_files; the X server then destroys the source
// window and ends its selection ownership, also on the paths that return early.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// "file:" URIs, one a line with CRLF, as file managers offer them.
std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A path that is not absolute has no URI and is left out of the list.
    if (uri == nullptr) continue;
    out += uri;
    out += "\r\n";
    g_free(uri);
  }
  return out;
}

// With an empty event mask the X server delivers the event to the client that created the window.
void send_message(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &ev);
  XFlush(d);
}

// The next event within the deadline, or false.
bool next_event(Display* d, XEvent& ev, Clock::time_point deadline) {
  // Polls, because XNextEvent alone would block past the deadline.
  while (Clock::now() < deadline) {
    if (XPending(d) > 0) {
      XNextEvent(d, &ev);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

std::string drop_files(const std::string& display_name, unsigned long target, int x, int y,
                       const std::vector<std::string>& paths, int timeout_ms) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
  if (display == nullptr) return "cannot open display " + display_name;
  Display* d = display.get();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             leave = atom("XdndLeave"), selection = atom("XdndSelection"), uris = atom("text/uri-list"),
             copy = atom("XdndActionCopy");

  // The protocol version is the lower of the target's and ours (5).
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      count == 0) {
    if (data != nullptr) XFree(data);
    return "the window takes no drops (no XdndAware)";
  }
  // Xlib hands back format 32 data as an array of unsigned long, also where long has 64 bits. A
  // target of version 4 gives 4, one of version 6 gives 5.
  const long version = std::min<long>(5, static_cast<long>(reinterpret_cast<unsigned long*>(data)[0]));
  XFree(data);

  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  // Has to precede the property change below, whose PropertyNotify brings the time stamp.
  XSelectInput(d, source, PropertyChangeMask);
  // A server time stamp for the selection and the messages: the time of a property change.
  const char name[] = "velmora-drop-source";
  XChangeProperty(d, source, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
  XFlush(d);
  Time time = CurrentTime;
  XEvent ev;
  // CurrentTime is zero and serves here as "no stamp yet".
  while (time == CurrentTime && next_event(d, ev, deadline)) {
    if (ev.type == PropertyNotify && ev.xproperty.window == source) time = ev.xproperty.time;
  }
  if (time == CurrentTime) return "no time stamp from the X server";
  XSetSelectionOwner(d, selection, source, time);
  // XSetSelectionOwner reports no refusal, so the owner is read back.
  if (XGetSelectionOwner(d, selection) != source) return "could not own the drag selection";

  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, target, root, x, y, &root_x, &root_y, &child);
  const std::string list = uri_list(paths);

  // The version sits in the top byte of the second value: 5 gives 0x05000000. Its lowest bit stays
  // 0, which says that the types offered fit in this message; here there is one.
  send_message(d, target, enter, static_cast<long>(source), version << 24, static_cast<long>(uris), 0, 0);
  // The point is in root coordinates, x in the high 16 bits: (700, 500) gives 0x02BC01F4.
  send_message(d, target, position, static_cast<long>(source), 0, (root_x << 16) | root_y,
               static_cast<long>(time), static_cast<long>(copy));
  bool dropped = false;
  while (next_event(d, ev, deadline)) {
    // The target may ask for the data before the drop or after it, so requests are answered
    // whatever the state of the drag.
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.time = req.time;
      // None tells the requestor that it was refused; it stays for another selection, another type
      // or a request that names no property.
      reply.xselection.property = None;
      if (req.selection == selection && req.target == uris && req.property != None) {
        XChangeProperty(d, req.requestor, req.property, uris, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        // Set only after the data is written, since the requestor reads the property once the
        // notify arrives.
        reply.xselection.property = req.property;
      }
      XSendEvent(d, req.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == status && !dropped) {
      // The lowest bit says whether the target would accept a drop at this point.
      if ((ev.xclient.data.l[1] & 1) == 0) {
        send_message(d, target, leave, static_cast<long>(source), 0, 0, 0, 0);
        return "the window refused the drag";
      }
      // A target may send more than one status; the flag keeps the drop to one message.
      dropped = true;
      send_message(d, target, drop, static_cast<long>(source), 0, static_cast<long>(time), 0, 0);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
      XDestroyWindow(d, source);
      XFlush(d);
      // From version 5 the target says whether it took the data.
      if (version >= 5 && (ev.xclient.data.l[1] & 1) == 0) return "the window did not take the drop";
      return "";
    }
  }
  // Reached at the deadline; the flag tells a target that never sent a status from one that
  // accepted but did not finish.
  return dropped ? "the drop never finished" : "the window never answered the drag";
}

}  // namespace velmora::shell::e2e
