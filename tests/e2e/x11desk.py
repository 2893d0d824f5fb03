"""Pictures and input on the test display, as a user's screen and hands.

  x11desk.py shot OUT.png NAME...   writes the screen area covering the windows named NAME (PNG)
  x11desk.py key NAME KEYSYM        gives the window named NAME the focus and presses KEYSYM
  x11desk.py tray-pick PID UPS      opens the context menu of PID's docked tray icon, presses
                                    Up UPS times from the end of the menu and Return
  x11desk.py click NAME BUTTON      moves the pointer to the middle of the window named NAME and
                                    clicks BUTTON there (1 left, 3 right)
  x11desk.py popups                 prints JSON: the viewable override-redirect windows (menus,
                                    tooltips) with their place and size

Uses $DISPLAY and the XTEST extension. Windows are found as x11win.py finds them.
"""

import json
import struct
import sys
import time
import zlib

from Xlib import X, XK, display
from Xlib.ext import xtest

from x11win import find


def png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


def area(dpy, wins):
    root = dpy.screen().root
    boxes = []
    for win in wins:
        geom = win.get_geometry()
        pos = win.translate_coords(root, 0, 0)
        boxes.append((-pos.x, -pos.y, -pos.x + geom.width, -pos.y + geom.height))
    left = max(0, min(b[0] for b in boxes))
    top = max(0, min(b[1] for b in boxes))
    right = min(dpy.screen().width_in_pixels, max(b[2] for b in boxes))
    bottom = min(dpy.screen().height_in_pixels, max(b[3] for b in boxes))
    return left, top, right - left, bottom - top


def shot(dpy, path, names):
    wins = [w for name in names for w in find(dpy, name) if w.get_attributes().map_state == X.IsViewable]
    if not wins:
        raise SystemExit("no viewable window named %r" % (names,))
    x, y, width, height = area(dpy, wins)
    image = dpy.screen().root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
    stride = len(data) // height
    rows = []
    for r in range(height):
        line = data[r * stride : r * stride + width * 4]
        # 32-bit BGRX pixels to RGB.
        rgb = bytearray(width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    png(path, width, height, rows)


def press(dpy, keysym, times=1):
    code = dpy.keysym_to_keycode(XK.string_to_keysym(keysym))
    for _ in range(times):
        xtest.fake_input(dpy, X.KeyPress, code)
        xtest.fake_input(dpy, X.KeyRelease, code)
        dpy.sync()
        time.sleep(0.05)


def key(dpy, name, keysym):
    wins = find(dpy, name)
    if len(wins) != 1:
        raise SystemExit("expected one window named %r, found %d" % (name, len(wins)))
    wins[0].set_input_focus(X.RevertToParent, X.CurrentTime)
    dpy.sync()
    press(dpy, keysym)


def docked_icon(dpy, pid):
    net_pid, xembed = dpy.intern_atom("_NET_WM_PID"), dpy.intern_atom("_XEMBED_INFO")
    root = dpy.screen().root
    stack = [root]
    while stack:
        win = stack.pop()
        try:
            children = win.query_tree().children
        except Exception:
            continue
        for child in children:
            try:
                owner = child.get_full_property(net_pid, X.AnyPropertyType)
                info = child.get_full_property(xembed, X.AnyPropertyType)
                parent = child.query_tree().parent
            except Exception:
                continue
            if owner and owner.value[0] == pid and info and parent.id != root.id:
                return child
            stack.append(child)
    return None


def tray_pick(dpy, pid, ups):
    icon = docked_icon(dpy, pid)
    if icon is None:
        raise SystemExit("no docked tray icon of pid %d" % pid)
    root = dpy.screen().root
    geom = icon.get_geometry()
    pos = icon.translate_coords(root, 0, 0)
    xtest.fake_input(dpy, X.MotionNotify, x=-pos.x + geom.width // 2, y=-pos.y + geom.height // 2)
    xtest.fake_input(dpy, X.ButtonPress, 3)
    xtest.fake_input(dpy, X.ButtonRelease, 3)
    dpy.sync()
    # The menu grabs the keyboard once it is up.
    time.sleep(0.8)
    press(dpy, "Up", ups)
    press(dpy, "Return")


def click(dpy, name, button):
    wins = [w for w in find(dpy, name) if w.get_attributes().map_state == X.IsViewable]
    if len(wins) != 1:
        raise SystemExit("expected one viewable window named %r, found %d" % (name, len(wins)))
    root = dpy.screen().root
    geom = wins[0].get_geometry()
    pos = wins[0].translate_coords(root, 0, 0)
    xtest.fake_input(dpy, X.MotionNotify, x=-pos.x + geom.width // 2, y=-pos.y + geom.height // 2)
    dpy.sync()
    time.sleep(0.1)
    xtest.fake_input(dpy, X.ButtonPress, button)
    xtest.fake_input(dpy, X.ButtonRelease, button)
    dpy.sync()


def popups(dpy):
    root = dpy.screen().root
    found = []
    for win in root.query_tree().children:
        try:
            attrs = win.get_attributes()
            if attrs.map_state != X.IsViewable or not attrs.override_redirect:
                continue
            geom = win.get_geometry()
            pos = win.translate_coords(root, 0, 0)
            found.append({"id": win.id, "x": -pos.x, "y": -pos.y, "width": geom.width, "height": geom.height})
        except Exception:
            continue
    print(json.dumps(found))


def main(argv):
    if len(argv) == 2 and argv[1] == "popups":
        dpy = display.Display()
        try:
            popups(dpy)
        finally:
            dpy.close()
        return
    if len(argv) < 3 or argv[1] not in ("shot", "key", "tray-pick", "click"):
        raise SystemExit(__doc__)
    dpy = display.Display()
    try:
        if argv[1] == "shot":
            shot(dpy, argv[2], argv[3:])
        elif argv[1] == "key":
            key(dpy, argv[2], argv[3])
        elif argv[1] == "click":
            click(dpy, argv[2], int(argv[3]))
        else:
            tray_pick(dpy, int(argv[2]), int(argv[3]))
    finally:
        dpy.close()


if __name__ == "__main__":
    main(sys.argv)
