/* Asks the windows of one process to close, as a window manager's close
 * button does: a WM_DELETE_WINDOW message to each top-level window whose
 * _NET_WM_PID is the process and which takes that message. Under Xvfb no
 * window manager runs to do it, and destroying the window instead would end
 * the program with an X error rather than through its own close path.
 *   x_close_window PID
 * Exit status 0 when a message was sent, 1 when the process has no such
 * window (yet), 2 on a usage or display error. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

static int has_pid(Display *d, Window w, Atom pid_atom, unsigned long pid) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = NULL;
  int found = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count == 1)
    found = *(unsigned long *)data == pid;
  if (data) XFree(data);
  return found;
}

static int takes_delete(Display *d, Window w, Atom delete_atom) {
  Atom *protocols = NULL;
  int n = 0, found = 0;
  if (XGetWMProtocols(d, w, &protocols, &n)) {
    for (int i = 0; i < n; i++) found |= protocols[i] == delete_atom;
    XFree(protocols);
  }
  return found;
}

int main(int argc, char **argv) {
  if (argc != 2 || atol(argv[1]) <= 0) {
    fprintf(stderr, "usage: x_close_window PID\n");
    return 2;
  }
  const unsigned long pid = strtoul(argv[1], NULL, 10);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "x_close_window: cannot open the display\n");
    return 2;
  }
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols_atom = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_atom = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  int sent = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; i++) {
      if (!has_pid(d, children[i], pid_atom, pid) || !takes_delete(d, children[i], delete_atom)) continue;
      XEvent e = {0};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols_atom;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)delete_atom;
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, children[i], False, NoEventMask, &e);
      sent++;
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return sent ? 0 : 1;
}
