#!/usr/bin/env python3
"""The real window end to end: a private Xvfb display, WebKitWebDriver driving the program (built
with QM_AUTOMATION), a real form previewed and exported through the page's own bridge.

    window_e2e.py --binary <quillmark> --samples <samples/forms> --artefacts <folder>

Screenshots of every screen go to the artefacts folder. Exit 77 (skipped) when Xvfb or
WebKitWebDriver is missing."""

import argparse
import base64
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

SKIP = 77


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        xvfb.kill()
        raise RuntimeError("Xvfb did not report a display")
    return xvfb, ":" + number.decode().strip()


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        url = self.base + (("/session/" + self.session) if self.session else "") + path
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        value = self.call("POST", "/session", caps, timeout=120)
        self.session = value["sessionId"]

    def attach(self, address):
        """A new session with the program already running, through its inspector server."""
        self.session = None
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"targetAddress": address}}}}
        value = self.call("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def wait_for(self, condition_js, what, timeout=90):
        end = time.time() + timeout
        while time.time() < end:
            if self.script(condition_js):
                return
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what + "; page text: " +
                             str(self.script("return document.body.innerText")))

    def click(self, element_id):
        # The page may redraw the region between finding the element and clicking it (an answer
        # arriving): the element found is then stale, and the one now under that id is clicked.
        for attempt in range(5):
            found = self.call("POST", "/element", {"using": "css selector", "value": "#" + element_id})
            element = list(found.values())[0]
            try:
                self.call("POST", "/element/%s/click" % element, {})
                return
            except AssertionError as e:
                if "stale element reference" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.2)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def set_size(self, width, height):
        self.call("POST", "/window/rect", {"width": width, "height": height})
        time.sleep(0.5)
        return self.call("GET", "/window/rect")


def web_processes_of(binary):
    """The pids of the web processes that the program at `binary` started (its children)."""
    program = os.path.realpath(binary)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            if name.startswith("WebKitWebProces") and os.path.realpath("/proc/%d/exe" % parent) == program:
                found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def ended_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def exit_code(exit_file):
    """The program's exit code as its wrapper wrote it, once it has (within 10 s)."""
    for _ in range(100):
        if os.path.exists(exit_file) and open(exit_file).read().strip():
            break
        time.sleep(0.1)
    return open(exit_file).read().strip() if os.path.exists(exit_file) else "(still running)"


class XScreen:
    """The X display itself, for what no WebDriver session reaches: the window's own widgets (a
    WebDriver screenshot shows the page only) and the close a window manager would ask for."""

    class Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                    ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]  # as large as an XEvent

    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XScreen.Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open X display " + display)
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def screenshot(self, path, width=1280, height=1024):
        image = self.x.XGetImage(self.display, self.root, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        check(bool(image) and image.contents.bits_per_pixel == 32, "no 32-bit picture of the screen")
        stride = image.contents.bytes_per_line
        raw = ctypes.string_at(image.contents.data, stride * height)
        self.x.XFree(image.contents.data)
        self.x.XFree(image)
        rows = bytearray()
        for y in range(height):
            pixels = raw[y * stride:y * stride + width * 4]  # blue, green, red, unused
            row = bytearray(width * 3)
            row[0::3], row[1::3], row[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
            rows += b"\0" + row
        def chunk(kind, body):
            return (len(body).to_bytes(4, "big") + kind + body +
                    zlib.crc32(kind + body).to_bytes(4, "big"))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") +
                                                bytes([8, 2, 0, 0, 0])) +
                    chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))

    def windows_named(self, name):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count))
        found = []
        for i in range(count.value):
            title = ctypes.c_char_p()
            if self.x.XFetchName(self.display, children[i], ctypes.byref(title)) and title.value is not None:
                if title.value.decode(errors="replace") == name:
                    found.append(children[i])
                self.x.XFree(title)
        if children:
            self.x.XFree(children)
        return found

    def ask_to_close(self, window):
        """What a window manager sends when the user closes the window."""
        event = XScreen.ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.display)


def page_back(driver, inspector, timeout=20):
    """Waits until the page stands again after its web process ended, reached through a new session
    (WebKit ends the session whose page crashed) by the program's inspector server."""
    attached = True  # the old session, until the driver lets it go
    seen = "nothing"
    end = time.time() + timeout
    while time.time() < end:
        try:
            if not attached:
                driver.attach(inspector)
                attached = True
            if driver.script("return !!document.getElementById('dropzone')"):
                return
        except (AssertionError, OSError) as e:
            seen = str(e)[:300]
            attached = attached and "invalid session id" not in seen
        time.sleep(0.2)
    raise AssertionError("the page did not come back; last seen: " + seen)


def page_keeps_stopping(driver, binary, work, artefacts, display):
    """The page's web process is ended about 0.4 s after each replacement shows the page, again and
    again. After the third end within a minute the window reloads the page no more and shows one
    sentence instead; the program keeps running and still ends with exit code 0 when its window is
    closed. (A replacement ended before it has told WebKit its process id makes WebKit itself abort,
    so each is ended only once its page stands.)"""
    exit_file = os.path.join(work, "exit-code-keeps-stopping")
    inspector_file = os.path.join(work, "inspector-address-keeps-stopping")
    errors_file = os.path.join(artefacts, "keeps-stopping-errors.log")
    wrapper = os.path.join(work, "quillmark-wrapper-keeps-stopping")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\necho "$WEBKIT_INSPECTOR_SERVER" > "%s"\n"%s" "$@" 2>"%s"\necho $? > "%s"\n'
                % (inspector_file, os.path.abspath(binary), errors_file, exit_file))
    os.chmod(wrapper, 0o755)
    driver.start(wrapper)
    driver.wait_for("return !!document.getElementById('dropzone')", "the start screen")
    with open(inspector_file) as f:
        inspector = f.read().strip()
    ended = []
    for end in range(3):
        if ended:
            page_back(driver, inspector)
            time.sleep(0.4)
        fresh = [pid for pid in web_processes_of(binary) if pid not in ended]
        check(len(fresh) == 1, "before end %d, the web process: %r" % (end + 1, fresh))
        os.kill(fresh[0], signal.SIGKILL)
        ended.append(fresh[0])
    driver.session = None
    time.sleep(6)  # longer than any wait before a reload
    again = [pid for pid in web_processes_of(binary) if pid not in ended]
    check(again == [], "the page was loaded again after its third end: %r" % again)
    check(not os.path.exists(exit_file), "the program ended after the page's third end")
    sentence = ("Sorry — the page keeps stopping, so Quillmark no longer reloads it; please close Quillmark "
                "and start it again. Quillmark opens your originals read-only and never writes to them.")
    with open(errors_file, encoding="utf-8", errors="replace") as f:
        shown = [line for line in f.read().splitlines() if line.startswith("quillmark: the window shows: ")]
    check(shown == ["quillmark: the window shows: " + sentence], "the window's sentence: %r" % shown)
    screen = XScreen(display)
    try:
        screen.screenshot(os.path.join(artefacts, "10-page-keeps-stopping.png"))
        windows = screen.windows_named("Quillmark")
        check(windows, "no window called Quillmark")
        for window in windows:
            screen.ask_to_close(window)
    finally:
        screen.close()
    code = exit_code(exit_file)
    check(code == "0", "exit code after closing the window with its sentence: " + code)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def press_key(driver, key):
    """One key pressed and released on whatever has the focus (a WebDriver key code such as Tab)."""
    driver.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    driver.call("DELETE", "/actions")


def check_result_in_reach(driver, files_checked, shot):
    """After an estate answer the result box has the focus and is in view; Tab reaches it from the
    control before it, and the keyboard scrolls a long answer (WebKit makes no box focusable just
    because it scrolls)."""
    heading = "✓ Continuity check — all %d files unchanged" % files_checked
    shown = driver.script("return document.querySelector('.result-head').textContent")
    check(shown == heading, "the result heading %r, not %r" % (shown, heading))
    focused = driver.script("return document.activeElement.id")
    check(focused == "est-result-body", "the answer left the focus on %r" % focused)
    box = driver.script("const r = document.querySelector('.result').getBoundingClientRect();"
                        "return [r.top, r.bottom, window.innerHeight];")
    check(box[0] >= -1 and box[1] <= box[2] + 1, "the result is not in view: %r" % box)
    driver.script("document.getElementById('est-consolidate-run').focus()")
    press_key(driver, "\uE004")  # Tab
    focused = driver.script("return document.activeElement.id")
    check(focused == "est-result-body", "Tab went to %r, not to the result box" % focused)
    if driver.script("const b = document.activeElement; return b.scrollHeight > b.clientHeight"):
        press_key(driver, "\uE00F")  # Page Down
        driver.wait_for("return document.activeElement.scrollTop > 0", "Page Down to scroll the result box")
    shot("05a-estate-result", top=False)
    driver.set_size(600, 400)
    driver.script("document.querySelector('.result').scrollIntoView({block: 'nearest'})")
    shot("05a-estate-result-minimum", top=False)
    driver.set_size(980, 780)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    for program in ("Xvfb", "WebKitWebDriver"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return SKIP

    os.makedirs(args.artefacts, exist_ok=True)
    for old in os.listdir(args.artefacts):
        if old.endswith(".png"):
            os.remove(os.path.join(args.artefacts, old))
    work = tempfile.mkdtemp(prefix="qm-e2e-")
    data_home = os.path.join(work, "data")
    dest = os.path.join(work, "exports")
    staging = os.path.join(data_home, "com.brightmoor.quillmark", "preview-staging")
    form = os.path.join(os.path.abspath(args.samples), "expense-claim-0142.xml")
    # The originals of the export during which one of them changes (the file is made there).
    changing = os.path.join(work, "changing originals")
    changing_notes = os.path.join(changing, "notes.xml")

    # A preview of an ended process left its working folder behind: the window removes it at start.
    stale_token = "%d-1-0" % ended_pid()
    stale = os.path.join(staging, "run-" + stale_token)
    os.makedirs(stale)
    with open(os.path.join(stale, ".qmk-run-token"), "w") as f:
        f.write(stale_token)
    with open(os.path.join(stale, "claim.csv"), "w") as f:
        f.write("unmasked,values\n")

    # The driver starts the program through a wrapper that keeps its exit code and the address of
    # the inspector server through which the driver reaches it.
    exit_file = os.path.join(work, "exit-code")
    inspector_file = os.path.join(work, "inspector-address")
    wrapper = os.path.join(work, "quillmark-wrapper")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\necho "$WEBKIT_INSPECTOR_SERVER" > "%s"\n"%s" "$@"\necho $? > "%s"\n'
                % (inspector_file, os.path.abspath(args.binary), exit_file))
    os.chmod(wrapper, 0o755)

    xvfb, display = start_xvfb()
    port = free_port()
    env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=data_home, QUILLMARK_FLOOR_MANIFEST_URL="",
               QM_TEST_DIALOG_PATH=dest, QM_TEST_WRITE_DURING_RUN=changing_notes, NO_AT_BRIDGE="1",
               GTK_USE_PORTAL="0", HOME=work)
    env.pop("WAYLAND_DISPLAY", None)
    # The sanitizers watch the program, not WebKit's own processes; GTK's caches are not leaks.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
    driver_log = open(os.path.join(args.artefacts, "webdriver.log"), "w")
    webdriver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--host=127.0.0.1"], env=env,
                                 stdout=driver_log, stderr=subprocess.STDOUT)
    driver = Driver(port)

    def shot(name, top=True):
        # Every render keeps the scroll position; a screen is pictured from its top.
        if top:
            driver.script("document.scrollingElement.scrollTop = 0; window.scrollTo(0, 0);")
            time.sleep(0.3)
        driver.screenshot(os.path.join(args.artefacts, name + ".png"))
    try:
        for _ in range(100):
            try:
                driver.call("GET", "/status", timeout=2)
                break
            except Exception:
                time.sleep(0.1)
        driver.start(wrapper)

        # The window as configured.
        check(driver.call("GET", "/title") == "Quillmark Studio — InfoPath", "page title")
        rect = driver.call("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (980, 780), "initial size %r" % rect)
        # Centred on the 1280 x 1024 screen (no window manager, so no decorations).
        check(abs(rect["x"] - 150) <= 2 and abs(rect["y"] - 122) <= 2, "not centred: %r" % rect)
        url = driver.call("GET", "/url")
        check(url.startswith("quillmark://"), "served from the app's scheme: " + url)
        driver.wait_for("return !!document.getElementById('dropzone')", "the start screen")
        shot("01-idle")
        for _ in range(100):
            if not os.path.exists(stale):
                break
            time.sleep(0.1)
        check(not os.path.exists(stale), "the stale working folder is still there after start-up")

        # The policy: the page's own module script ran (the start screen), an injected inline script
        # does not, and the HTML response carries the policy with the script's hash.
        blocked = driver.script_async("""
            const done = arguments[arguments.length - 1];
            let violations = 0;
            document.addEventListener('securitypolicyviolation', () => { violations += 1; });
            window.__injected = 0;
            const s = document.createElement('script');
            s.textContent = 'window.__injected = 1;';
            document.head.appendChild(s);
            setTimeout(() => done({ injected: window.__injected, violations }), 300);""")
        check(blocked["injected"] == 0, "an injected inline script ran")
        check(blocked["violations"] >= 1, "no policy violation reported")
        meta = driver.script("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')"
                             ".getAttribute('content')")
        check("script-src 'self' 'sha256-" in meta and "QM_SCRIPT_HASH" not in meta, "meta policy: " + meta)
        header = driver.script_async("""
            const done = arguments[arguments.length - 1];
            fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done('fetch failed: ' + e));""")
        check(header == meta, "policy header %r differs from the meta %r" % (header, meta))
        scripts = driver.script("return [...document.scripts].filter((s) => s.src).map((s) => s.getAttribute('src'))")
        check(len(scripts) == 1 and scripts[0].startswith("/assets/index-") and scripts[0].endswith(".js"),
              "script name %r" % scripts)

        # A preview of a real form, started the way a drop reaches the page.
        driver.script("window.__QM__._emit({type: 'drop', paths: [arguments[0]]});", form)
        driver.wait_for("return !!document.getElementById('export-btn')", "the report screen")
        text = driver.script("return document.body.innerText")
        check("expense-claim-0142.xml" in text, "the report names the form")
        check("checksum verified" in text, "the integrity card says verified: " + text[:400])
        shot("02-report")
        driver.script("document.querySelector('.export-card').scrollIntoView({block: 'start'})")
        time.sleep(0.3)
        shot("03-export-card", top=False)
        check(os.path.isdir(staging) and not os.listdir(staging), "staging folder empty after the preview")
        promise = driver.script("return document.querySelector('.export-card p.hint').textContent")
        promised = int(re.match(r"Exporting will write (\d+) files? ", promise).group(1))

        # Minimum size, on the report screen.
        small = driver.set_size(600, 400)
        check(small["width"] >= 720 and small["height"] >= 560, "the window went below its minimum: %r" % small)
        shot("04-report-minimum")
        driver.set_size(980, 780)

        # The export: the folder picker answers with the test's folder.
        driver.click("export-btn")
        driver.wait_for("return !!document.getElementById('reveal-btn')", "the done screen")
        text = driver.script("return document.body.innerText")
        check(dest in text, "the done screen names the export folder")
        banner = driver.script("return document.querySelector('.done-banner').textContent")
        check(banner == "✓ Exported — and your original is still untouched (checksum re-verified)",
              "the done screen's banner: %r" % banner)
        shot("05-done")
        written = set(os.listdir(dest))
        for name in ("recovery-receipt.json", "estate-inventory.json", "recovery-report.json", "expense-claim-0142.csv"):
            check(name in written, "%s not exported: %r" % (name, sorted(written)))
        check("RUN-INCOMPLETE" not in written, "run left incomplete")
        check(not os.listdir(staging), "staging folder empty after the export")
        # The export card promised exactly what the export wrote.
        published = sum(len(names) for _, _, names in os.walk(dest))
        done_count = int(re.match(r"(\d+) files? written to:", driver.script(
            "return document.querySelector('.done-banner + .hint').textContent")).group(1))
        check(promised == done_count == published,
              "the export card promised %d files; the export wrote %d (%d in the folder)" % (promised, done_count, published))

        # The estate tools over that export: a continuity check, then a custody pack of the folder
        # (the folder picker answers with the export folder).
        def estate_result(button, heading):
            driver.click(button)
            driver.wait_for("return [...document.querySelectorAll('.result-head')]"
                            ".some((h) => h.textContent.startsWith(" + json.dumps(heading) + "))",
                            heading)
            return driver.script("return document.querySelector('.result-body').textContent")
        def pick(button):
            # The picker answers asynchronously; its choice shows as one more named pill.
            before = driver.script("return document.querySelectorAll('.estate .pill[title]').length")
            driver.click(button)
            driver.wait_for("return document.querySelectorAll('.estate .pill[title]').length > %d" % before,
                            "the choice of " + button)
        pick("est-continuity-pick")
        body = estate_result("est-continuity-run", "✓ Continuity check")
        check(json.loads(body)["summary"]["all_unchanged"] is True, "continuity: " + body[:400])
        check_result_in_reach(driver, json.loads(body)["summary"]["files_checked"], shot)
        with open(os.path.join(dest, "continuity-verification.json"), encoding="utf-8") as f:
            check(json.load(f) == json.loads(body), "continuity side file differs from the answer")
        check(os.path.isfile(os.path.join(dest, "continuity-verification.txt")), "continuity text side file")
        pick("est-custody-pick")
        body = estate_result("est-custody-run", "✓ Chain-of-custody pack")
        names = [e["name"] for e in json.loads(body)["entries"]]
        check("artifacts/continuity-verification.json" in names, "pack entries: %r" % names)
        pack = os.path.join(dest, "custody-pack.zip")
        check(os.path.isfile(pack), "no custody-pack.zip in %r" % sorted(os.listdir(dest)))
        shot("05b-estate-pack", top=False)
        # The pack picker answers with the folder, which is no pack: the failure heading.
        pick("est-verifypack-pick")
        body = estate_result("est-verifypack-run", "Verify custody pack — couldn't complete")
        check(body.startswith("Couldn't read that custody pack (") and body.endswith("Nothing has been changed."), body)
        # The pack itself, through the page's bridge.
        answer = driver.script_async("""
            const done = arguments[arguments.length - 1];
            window.__QM__.invoke('verify_custody_pack', {packZip: arguments[0]}).then(done, (e) => done('rejected: ' + e));""",
            pack)
        check(json.loads(answer)["ok"] is True, "pack verification: " + str(answer)[:400])
        check(os.path.isfile(os.path.join(dest, "custody-pack-verification.txt")), "pack verification side file")

        # A folder without forms: one sentence, and the way back.
        driver.click("reset-btn")
        driver.wait_for("return !!document.getElementById('dropzone')", "the start screen again")
        empty = os.path.join(work, "no forms here")
        os.makedirs(empty)
        driver.script("window.__QM__._emit({type: 'drop', paths: [arguments[0]]});", empty)
        driver.wait_for("return !!document.querySelector('.no-forms')", "the no-forms screen")
        text = driver.script("return document.querySelector('main').innerText")
        check("No InfoPath forms (.xsn or .xml files) were found in that folder" in text and "checksum" not in text,
              "the no-forms screen: " + text[:400])
        shot("05c-no-forms")
        driver.click("reset-btn")
        driver.wait_for("return !!document.getElementById('dropzone')", "the start screen again")

        # An export during which an original changes: this test build appends a line to the file
        # that QM_TEST_WRITE_DURING_RUN names (not a form, so no failure) each time a run has read a
        # source and before it hashes it again, so the change falls inside every run, whatever the
        # timing. The done screen does not call the originals untouched, and says so.
        os.makedirs(changing)
        shutil.copy(form, changing)
        notes_text = "not a form\n"
        with open(changing_notes, "w") as f:
            f.write(notes_text)
        driver.script("window.__QM__._emit({type: 'drop', paths: [arguments[0]]});", changing)
        driver.wait_for("return !!document.getElementById('export-btn')", "the report of the changing originals")
        driver.click("export-btn")
        driver.wait_for("return !!document.getElementById('reveal-btn')", "the done screen of the changing originals")
        with open(changing_notes) as f:
            check(f.read() != notes_text, "the original written to during the runs did not change")
        done = driver.script("""
            const banner = document.querySelector('.done-banner');
            return { head: banner.querySelector('.done-head').textContent, whole: banner.textContent,
                     warn: banner.classList.contains('warn'),
                     announced: document.getElementById('announcer').textContent };""")
        check(done["head"] == "Exported — but your originals may have changed during the run" and done["warn"],
              "the done screen after the originals changed: %r" % done)
        check("untouched" not in done["whole"] and "✓" not in done["whole"] and
              "differed or couldn't be confirmed" in done["whole"], "the done screen's banner: %r" % done)
        check(done["announced"].startswith("Exported — but your originals may have changed during the run. "
                                           "The before/after checksum of your originals differed"),
              "the announcement: %r" % done["announced"])
        shot("05d-done-originals-changed")
        driver.click("reset-btn")
        driver.wait_for("return !!document.getElementById('dropzone')", "the start screen again")

        # The error screen: a path that is gone.
        driver.script("window.__QM__._emit({type: 'drop', paths: [arguments[0]]});", os.path.join(work, "gone.xml"))
        driver.wait_for("return document.body.innerText.includes('no longer exists')", "the error screen")
        shot("06-error")
        # The run's own text, and of the originals only what the program does with them.
        error = driver.script("return [...document.querySelectorAll('.error-box p')].map((p) => p.textContent)")
        check(len(error) == 2 and error[0].startswith("Sorry — the chosen item no longer exists (") and
              error[1] == "Quillmark opens your originals read-only and never writes to them." and
              not any("untouched" in line or "exactly as" in line for line in error), "the error screen: %r" % error)
        driver.set_size(600, 400)
        shot("07-error-minimum")
        driver.click("reset-btn")
        driver.wait_for("return !!document.getElementById('dropzone')", "the start screen at minimum size")
        shot("08-idle-minimum")
        check(not os.listdir(staging), "staging folder empty at the end")

        # Unknown commands and bad arguments are answered with one sentence.
        answer = driver.script_async("""
            const done = arguments[arguments.length - 1];
            window.__QM__.invoke('Analyze', {}).then(() => done('resolved'), (e) => done(e));""")
        check(answer == 'Sorry — Quillmark has no command called "Analyze"; nothing was started.', repr(answer))
        answer = driver.script_async("""
            const done = arguments[arguments.length - 1];
            window.__QM__.invoke('reveal_folder', {path: 1}).then(() => done('resolved'), (e) => done(e));""")
        check(answer == 'Sorry — the command "reveal_folder" needs "path" as a text; nothing was started.', repr(answer))
        answer = driver.script_async("""
            const done = arguments[arguments.length - 1];
            window.__QM__.invoke('reveal_folder', {path: arguments[0]}).then(() => done('resolved'), (e) => done(e));""",
            staging)
        check(answer == "That's an internal preview area, not an export folder — there's nothing to open there.",
              repr(answer))

        # The page's web process ends: within 10 s the page is back, says what happened, and its
        # bridge answers again. WebKit ends a WebDriver session whose page crashed, so a new session
        # reaches the same program through its inspector server.
        web = web_processes_of(args.binary)
        check(len(web) == 1, "the window's web process: %r" % web)
        os.kill(web[0], signal.SIGKILL)
        ended = time.time()
        with open(inspector_file) as f:
            inspector = f.read().strip()
        back = attached = False
        seen = "nothing"
        while time.time() < ended + 10 and not back:
            try:
                if not attached:
                    try:
                        driver.script("return 1")  # the old session, until the driver lets it go
                    except AssertionError as e:
                        if "invalid session id" not in str(e):
                            raise
                        driver.attach(inspector)
                        attached = True
                if attached:
                    back = driver.script("return document.body.innerText.includes('the page stopped unexpectedly') "
                                         "&& !!document.getElementById('dropzone')")
                    seen = "page text: " + str(driver.script("return document.body.innerText"))[:300]
            except AssertionError as e:
                seen = str(e)[:300]
            if not back:
                time.sleep(0.2)
        check(back, "the page did not come back within 10 s of its web process ending; last seen: " + seen)
        shot("09-page-reloaded")
        notice = driver.script("return document.querySelector('[role=alert]').textContent")
        check(notice == "Sorry — the page stopped unexpectedly and has been reloaded; anything it was showing is gone. "
                        "Quillmark opens your originals read-only and never writes to them.", repr(notice))
        check(web_processes_of(args.binary) not in ([], web), "no new web process")
        answer = driver.script_async("""
            const done = arguments[arguments.length - 1];
            window.__QM__.invoke('reveal_folder', {path: arguments[0]}).then(() => done('resolved'), (e) => done(e));""",
            staging)
        check(answer == "That's an internal preview area, not an export folder — there's nothing to open there.",
              "after the reload: " + repr(answer))
        driver.script("window.__QM__._emit({type: 'drop', paths: [arguments[0]]});", form)
        driver.wait_for("return !!document.getElementById('export-btn')", "a preview after the reload")
        check(not os.listdir(staging), "staging folder empty after the preview that followed the reload")

        # Closing the window ends the program with exit code 0.
        try:
            driver.call("DELETE", "/window", timeout=20)
        except Exception:
            pass
        code = exit_code(exit_file)
        check(code == "0", "exit code after closing the window: " + code)
        try:
            driver.call("DELETE", "", timeout=20)
        except Exception:
            pass
        driver.session = None

        page_keeps_stopping(driver, args.binary, work, args.artefacts, display)
        print("e2e: all checks passed; screenshots in " + args.artefacts)
        return 0
    finally:
        try:
            if driver.session:
                driver.call("DELETE", "")
        except Exception:
            pass
        webdriver.terminate()
        try:
            webdriver.wait(10)
        except subprocess.TimeoutExpired:
            webdriver.kill()
        xvfb.terminate()
        xvfb.wait()
        driver_log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
