#!/usr/bin/python3
"""Drives one page in a headless Chromium through its DevTools protocol.

Reads one JSON command per line on standard input and answers each with one
JSON line on standard output: {"ok": true, "value": ...} or {"ok": false,
"error": "..."}. Commands:
  {"open": URL}                       load a page and wait for it
  {"text": SELECTOR}                  the element's innerText ("" when missing)
  {"waitText": TEXT, "selector": S, "seconds": N}  until the text shows
  {"type": TEXT}                      key presses, "\\r" as Enter
  {"click": SELECTOR}
  {"eval": EXPRESSION}                the expression's value
  {"screenshot": PATH}                a PNG of the viewport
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

import websockets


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
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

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
