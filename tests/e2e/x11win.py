"""Looks at and closes top-level X11 windows by WM_NAME, as a window manager would.

  x11win.py info NAME   prints JSON: one entry per top-level window with that name
  x11win.py close NAME  sends WM_PROTOCOLS/WM_DELETE_WINDOW to the one window with that name

Uses $DISPLAY. Xvfb runs no window manager, so top-level windows are the root's children.
"""

import json
import sys

from Xlib import X, Xatom, display
from Xlib.error import BadWindow
from Xlib.protocol import event

MAP_STATES = {X.IsUnmapped: "unmapped", X.IsUnviewable: "unviewable", X.IsViewable: "viewable"}


def window_name(dpy, win):
    # Qt sets both; prefer the UTF-8 one.
    utf8 = dpy.intern_atom("UTF8_STRING")
    prop = win.get_full_property(dpy.intern_atom("_NET_WM_NAME"), utf8)
    if prop is not None:
        return prop.value.decode("utf-8", "replace")
    prop = win.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
    if prop is not None:
        value = prop.value
        return value.decode("latin-1") if isinstance(value, bytes) else str(value)
    return None


def find(dpy, name):
    found = []
    for win in dpy.screen().root.query_tree().children:
        try:
            if window_name(dpy, win) == name:
                found.append(win)
        except BadWindow:
            # Windows may go away while we look.
            continue
    return found


def describe(dpy, win):
    attrs = win.get_attributes()
    geom = win.get_geometry()
    hints = win.get_wm_normal_hints()
    protocols = [dpy.get_atom_name(a) for a in (win.get_wm_protocols() or [])]
    info = {
        "id": win.id,
        "map_state": MAP_STATES.get(attrs.map_state, str(attrs.map_state)),
        "width": geom.width,
        "height": geom.height,
        "protocols": protocols,
    }
    if hints is not None:
        info["min_size"] = [hints.min_width, hints.min_height] if hints.flags & 16 else None
        info["max_size"] = [hints.max_width, hints.max_height] if hints.flags & 32 else None
    return info


def close(dpy, win):
    wm_protocols = dpy.intern_atom("WM_PROTOCOLS")
    wm_delete = dpy.intern_atom("WM_DELETE_WINDOW")
    if wm_delete not in (win.get_wm_protocols() or []):
        raise SystemExit("window 0x%x does not take WM_DELETE_WINDOW" % win.id)
    msg = event.ClientMessage(window=win, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    # Event mask 0: delivered to the window's owner, as a window manager's request is.
    win.send_event(msg, event_mask=0)
    dpy.sync()


def main(argv):
    if len(argv) != 3 or argv[1] not in ("info", "close"):
        raise SystemExit(__doc__)
    dpy = display.Display()
    try:
        wins = find(dpy, argv[2])
        if argv[1] == "info":
            print(json.dumps([describe(dpy, w) for w in wins]))
            return
        if len(wins) != 1:
            raise SystemExit("expected one window named %r, found %d" % (argv[2], len(wins)))
        close(dpy, wins[0])
    finally:
        dpy.close()


if __name__ == "__main__":
    main(sys.argv)
