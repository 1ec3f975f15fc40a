#!/usr/bin/python3
"""Drives one page in a headless Chromium through its DevTools protocol.

Reads one JSON command per line on standard input and answers each with one
JSON line on standard output: {"ok": true, "value": ...} or {"ok": false,
"error": "..."}. Commands:
  {"open": URL}                       load a page and wait for it
  {"text": SELECTOR}                  the element's innerText ("" when missing);
                                      "terminal" is the text on the terminal's screen
  {"waitText": TEXT, "selector": S, "seconds": N}  until the text shows
  {"type": TEXT}                      key presses, "\\r" as Enter
  {"click": SELECTOR}
  {"eval": EXPRESSION}                the expression's value
  {"screenshot": PATH}                a PNG of the viewport
  {"key": NAME, "modifiers": N}       one named key (Backspace, Delete, ArrowUp, F1, ...);
                                      modifiers as DevTools has them (2 Ctrl, 8 Shift)
  {"viewport": [W, H], "touch": B}    emulates a device of that size, with touch or not
  {"tap": SELECTOR}                   a touch on the element's middle
  {"pixels": [[X, Y], ...]}           the colours there in a screenshot, "rrggbb" each
  {"network": "start"|"take"}         records the page's HTTP responses / hands them out
  {"waitEval": EXPR, "value": V, "seconds": N}  until the expression's value is V
Chromium gets a profile directory of its own, removed at the end.
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

import websockets

# windowsVirtualKeyCode and code of the keys that "key" presses.
KEYS = {
    "Enter": (13, "Enter"), "Backspace": (8, "Backspace"), "Tab": (9, "Tab"),
    "Escape": (27, "Escape"), "Delete": (46, "Delete"), "Home": (36, "Home"),
    "End": (35, "End"), "ArrowLeft": (37, "ArrowLeft"), "ArrowUp": (38, "ArrowUp"),
    "ArrowRight": (39, "ArrowRight"), "ArrowDown": (40, "ArrowDown"),
    "F1": (112, "F1"), "F2": (113, "F2"), "F3": (114, "F3"), "F4": (115, "F4"),
    "c": (67, "KeyC"),
}


def png_pixels(data):
    """Rows of (r, g, b) from an 8-bit RGB or RGBA PNG, as Chromium writes them."""
    at, chunks, header = 8, [], None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    if header[8] != 8 or header[9] not in (2, 6) or header[12] != 0:
        raise RuntimeError("an unexpected PNG form")
    step = 3 if header[9] == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 0xFF
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return rows


class Page:
    def __init__(self, extra_flags):
        self.profile = tempfile.mkdtemp(prefix="vorntelsrv-chromium-")
        flags = [
            "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + self.profile,
            "--remote-debugging-port=0", "--window-size=1100,720",
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses root
        self.browser = subprocess.Popen(
            ["chromium"] + flags + extra_flags + ["about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.socket = None
        self.next_id = 0
        self.responses = None  # while recording: one entry per response, by request id

    def devtools_port(self):
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(active):
                with open(active) as f:
                    lines = f.read().split()
                if lines:
                    return int(lines[0])
            if self.browser.poll() is not None:
                raise RuntimeError("chromium ended at start")
            time.sleep(0.05)
        raise RuntimeError("chromium did not open its DevTools port")

    async def connect(self):
        port = self.devtools_port()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        deadline = time.time() + 30
        while True:
            targets = json.load(opener.open(f"http://127.0.0.1:{port}/json/list"))
            pages = [t for t in targets if t.get("type") == "page"]
            if pages:
                break
            if time.time() > deadline:
                raise RuntimeError("chromium shows no page")
            await asyncio.sleep(0.05)
        self.socket = await websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None)
        await self.call("Page.enable")
        await self.call("Runtime.enable")

    async def call(self, method, **params):
        self.next_id += 1
        wanted = self.next_id
        await self.socket.send(json.dumps({"id": wanted, "method": method, "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            self.note(message)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def note(self, message):
        if self.responses is None:
            return
        params = message.get("params", {})
        if message.get("method") == "Network.responseReceived":
            response = params["response"]
            headers = {k.lower(): v for k, v in response.get("headers", {}).items()}
            self.responses[params["requestId"]] = {
                "url": response["url"], "status": response["status"],
                "encoding": headers.get("content-encoding", ""),
                "fromCache": response.get("fromDiskCache", False) or
                response.get("fromMemoryCache", False), "bytes": None}
        elif message.get("method") == "Network.requestWillBeSentExtraInfo":
            headers = {k.lower(): v for k, v in params.get("headers", {}).items()}
            self.requests[params["requestId"]] = headers.get("if-none-match", "")
        elif message.get("method") == "Network.loadingFinished":
            if params["requestId"] in self.responses:
                self.responses[params["requestId"]]["bytes"] = params["encodedDataLength"]

    async def network(self, what):
        if what == "start":
            self.responses, self.requests = {}, {}
            await self.call("Network.enable")
            return "started"
        # Until every response has finished loading.
        deadline = time.time() + 30
        while any(r["bytes"] is None for r in self.responses.values()):
            if time.time() > deadline:
                raise RuntimeError("responses still loading")
            await self.evaluate("0")
        taken = []
        for request_id, response in self.responses.items():
            response["ifNoneMatch"] = self.requests.get(request_id, "")
            taken.append(response)
        self.responses = {}
        return json.dumps(taken)

    async def key(self, name, modifiers):
        code, dom_code = KEYS[name]
        key = dict(key=name, code=dom_code, windowsVirtualKeyCode=code, modifiers=modifiers)
        if name == "Enter":
            key["text"] = "\r"
        await self.call("Input.dispatchKeyEvent", type="rawKeyDown" if "text" not in key
                        else "keyDown", **key)
        await self.call("Input.dispatchKeyEvent", type="keyUp",
                        **{k: v for k, v in key.items() if k != "text"})

    async def viewport(self, size, touch):
        await self.call("Emulation.setDeviceMetricsOverride", width=size[0], height=size[1],
                        deviceScaleFactor=1, mobile=touch)
        await self.call("Emulation.setTouchEmulationEnabled", enabled=touch, maxTouchPoints=5)

    async def tap(self, selector):
        box = await self.evaluate(
            "(() => { const r = document.querySelector(%s).getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        point = dict(x=box[0], y=box[1])
        await self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[point])
        await self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    async def pixels(self, points):
        shot = await self.call("Page.captureScreenshot", format="png")
        rows = png_pixels(base64.b64decode(shot["data"]))
        return " ".join("%02x%02x%02x" % rows[int(y)][int(x)] for x, y in points)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    async def open(self, url):
        await self.call("Page.navigate", url=url)
        deadline = time.time() + 30
        while await self.evaluate("document.readyState") != "complete" or \
                await self.evaluate("location.href") != url:
            if time.time() > deadline:
                raise RuntimeError("the page did not load")
            await asyncio.sleep(0.05)

    async def text(self, selector):
        if selector == "terminal":
            # What the terminal shows, whichever renderer draws it.
            return await self.evaluate(
                "(() => { const t = window.vornTerminal; if (!t) return '';"
                " const b = t.buffer.active; const lines = [];"
                " for (let y = b.viewportY; y < b.viewportY + t.rows; ++y)"
                " { const l = b.getLine(y); const text = l.translateToString(false);"
                " if (l.isWrapped && lines.length) lines[lines.length - 1] += text;"
                " else lines.push(text); }"
                " return lines.map((l) => l.trimEnd()).join('\\n'); })()")
        return await self.evaluate(
            "(() => { const e = document.querySelector(%s); return e ? e.innerText : ''; })()"
            % json.dumps(selector))

    async def wait_text(self, text, selector, seconds):
        deadline = time.time() + seconds
        while True:
            shown = await self.text(selector)
            if text in shown:
                return shown
            if time.time() > deadline:
                raise RuntimeError(f"{text!r} did not show; the page shows:\n{shown}")
            await asyncio.sleep(0.1)

    async def wait_eval(self, expression, wanted, seconds):
        deadline = time.time() + seconds
        while True:
            value = await self.evaluate(expression)
            if value == wanted:
                return value
            if time.time() > deadline:
                raise RuntimeError(f"{expression} stayed {value!r}")
            await asyncio.sleep(0.05)

    async def type(self, text):
        for ch in text:
            if ch == "\r":
                key = dict(key="Enter", code="Enter", windowsVirtualKeyCode=13, text="\r")
            else:
                key = dict(key=ch, text=ch, unmodifiedText=ch)
            await self.call("Input.dispatchKeyEvent", type="keyDown", **key)
            await self.call("Input.dispatchKeyEvent", type="keyUp",
                            **{k: v for k, v in key.items() if k not in ("text", "unmodifiedText")})

    async def click(self, selector):
        box = await self.evaluate(
            "(() => { const r = document.querySelector(%s).getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1],
                            button="left", clickCount=1)

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        self.browser.terminate()
        try:
            self.browser.wait(10)
        except subprocess.TimeoutExpired:
            self.browser.kill()
            self.browser.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


async def serve(page):
    await page.connect()
    loop = asyncio.get_running_loop()
    print(json.dumps({"ok": True, "value": "ready"}), flush=True)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.buffer.readline)
        if not line:
            return
        command = json.loads(line)
        try:
            if "open" in command:
                value = await page.open(command["open"])
            elif "waitText" in command:
                value = await page.wait_text(command["waitText"],
                                             command.get("selector", "body"),
                                             command.get("seconds", 20))
            elif "text" in command:
                value = await page.text(command["text"])
            elif "type" in command:
                value = await page.type(command["type"])
            elif "click" in command:
                value = await page.click(command["click"])
            elif "eval" in command:
                value = await page.evaluate(command["eval"])
            elif "waitEval" in command:
                value = await page.wait_eval(command["waitEval"], command["value"],
                                             command.get("seconds", 20))
            elif "key" in command:
                value = await page.key(command["key"], command.get("modifiers", 0))
            elif "viewport" in command:
                value = await page.viewport(command["viewport"], command.get("touch", False))
            elif "tap" in command:
                value = await page.tap(command["tap"])
            elif "pixels" in command:
                value = await page.pixels(command["pixels"])
            elif "network" in command:
                value = await page.network(command["network"])
            elif "screenshot" in command:
                value = await page.screenshot(command["screenshot"])
            else:
                raise RuntimeError(f"unknown command {command}")
            print(json.dumps({"ok": True, "value": value}), flush=True)
        except Exception as error:  # the test reads the failure and goes on
            print(json.dumps({"ok": False, "error": str(error)}), flush=True)


def main():
    page = Page(sys.argv[1:])
    try:
        asyncio.run(serve(page))
    finally:
        page.close()


if __name__ == "__main__":
    main()
