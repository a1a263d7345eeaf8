"""Drives the demo page in headless Chromium through chromedriver (the W3C
WebDriver protocol over HTTP, spoken here with the standard library only).

  drive_page.py DRIVER_URL PAGE_URL SCENARIO PROFILE_DIR

The browser resolves the name kelvane-demo.example to 127.0.0.1, so a page URL
with that host is a plain-HTTP page from elsewhere as far as the browser knows.

Scenarios:
  not-running   the page tells the user plainly that the service is not running
  blocked       with the local-network permission denied, the page says that the
                browser blocks it rather than that the service is not running
  insecure      a plain-HTTP page from elsewhere says it must be served over
                HTTPS (it can never get the permission), not to allow access
  waiting       while the service waits for the application to start, the page
                shows that it is waiting
  connect       the page shows "disconnected", connect leads to "connected",
                and the connection timer runs
  refused       the application refuses a connect ("invalid server"): a banner
                says so, and it stays while the status polls go on

With QN_SCREENSHOT_DIR set, each scenario leaves a PNG of the page as it ended
there, for a person to look at.
"""
import base64
import json
import os
import sys
import time
import urllib.error
import urllib.request

TIMEOUT = 40


class Driver:
    def __init__(self, url):
        self.url = url.rstrip("/")
        self.session = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:500]!r}")

    def start(self, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1024,1400", f"--user-data-dir={profile}",
                "--host-resolver-rules=MAP kelvane-demo.example 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": args},
            "goog:loggingPrefs": {"browser": "ALL"},
        }}}
        value = self.request("POST", "/session", caps)
        self.session = value["sessionId"]

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def open(self, url):
        self.cmd("POST", "/url", {"url": url})

    def text(self, element_id):
        return self.cmd("POST", "/execute/sync", {
            "script": "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            "args": [element_id]})

    def click(self, element_id):
        element = self.cmd("POST", "/element", {"using": "css selector", "value": "#" + element_id})
        key = next(iter(element))
        self.cmd("POST", f"/element/{element[key]}/click", {})

    def wait_for(self, description, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = predicate()
            if last:
                return last
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {description}")

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def browser_log(self):
        try:
            return self.cmd("POST", "/se/log", {"type": "browser"}) or []
        except RuntimeError:
            return []

    def quit(self):
        if self.session:
            try:
                self.cmd("DELETE", "")
            except Exception:
                pass


def scenario_not_running(d):
    message = d.wait_for("the not-running message",
                         lambda: "not running" in (d.text("message") or "") and d.text("message"))
    print("page says:", message.replace("\n", " "))


def scenario_blocked(d):
    for name in ("loopback-network", "local-network-access"):
        try:
            d.cmd("POST", "/permissions", {"descriptor": {"name": name}, "state": "denied"})
        except RuntimeError as error:
            print(f"cannot set {name}: {error}", file=sys.stderr)
    d.cmd("POST", "/refresh", {})
    message = d.wait_for("the blocked message",
                         lambda: "blocking" in (d.text("message") or "") and d.text("message"))
    print("page says:", message.replace("\n", " "))


def scenario_insecure(d):
    message = d.wait_for("the HTTPS advice",
                         lambda: "HTTPS" in (d.text("message") or "") and d.text("message"))
    assert "allow" not in message.replace("whatever you allow", ""), f"advises to allow: {message!r}"
    print("page says:", message.replace("\n", " "))


def is_waiting(d):
    return d.cmd("POST", "/execute/sync", {
        "script": "return document.getElementById('waiting').classList.contains('active');",
        "args": []})


def scenario_waiting(d):
    d.wait_for("the operating system", lambda: d.text("clientOS").startswith("Mac OS"))
    d.wait_for("the waiting state", lambda: is_waiting(d))
    text = d.text("waiting-text")
    assert "Waiting for the Kelvane Nimbrel application" in text, f"waiting text {text!r}"
    print("page says:", text)


def polls(d):
    return int(d.cmd("POST", "/execute/sync", {
        "script": "return document.body.dataset.polls || '0';", "args": []}))


def scenario_refused(d):
    d.wait_for("state disconnected or connected", lambda: d.text("state") in ("disconnected", "connected"))
    if d.text("state") == "connected":
        d.click("disconnect")
        d.wait_for("state disconnected", lambda: d.text("state") == "disconnected")
    d.cmd("POST", "/execute/sync", {
        "script": "document.getElementById('server').value = 'vpn.invalid';", "args": []})
    d.wait_for("the connect button enabled", lambda: d.cmd("POST", "/execute/sync", {
        "script": "return !document.getElementById('connect').disabled;", "args": []}))
    d.click("connect")
    message = d.wait_for("the refusal banner",
                         lambda: "refused" in (d.text("message") or "") and d.text("message"))
    assert "invalid server" in message, f"banner {message!r}"
    shown_at = polls(d)
    d.wait_for("two more status polls", lambda: polls(d) >= shown_at + 2)
    assert d.text("message") == message, f"banner gone after polls: {d.text('message')!r}"
    assert d.text("state") == "disconnected", f"state {d.text('state')!r}"
    print("page says:", message.replace("\n", " "))


def scenario_connect(d):
    d.wait_for("the operating system", lambda: d.text("clientOS").startswith("Mac OS"))
    d.wait_for("state disconnected", lambda: d.text("state") == "disconnected")
    version = d.text("clientVersion")
    assert version == "1.0.0,100", f"version {version!r}"
    d.wait_for("the connect button enabled", lambda: d.cmd("POST", "/execute/sync", {
        "script": "return !document.getElementById('connect').disabled;", "args": []}))
    d.click("connect")
    d.wait_for("state connected", lambda: d.text("state") == "connected")
    first = d.wait_for("a displayed connection time",
                       lambda: d.text("timer") not in ("", "—") and d.text("timer"))
    later = d.wait_for("the timer to advance", lambda: d.text("timer") != first and d.text("timer"))
    seconds = int(d.text("seconds"))
    assert seconds >= 1, f"seconds {seconds}"
    rates = d.text("rates")
    assert "/s" in rates, f"rates {rates!r}"
    message = d.text("message")
    assert not message, f"unexpected message {message!r}"
    print(f"connected; timer {first} -> {later}; rates {rates}; totals {d.text('totals')}")


def main():
    driver_url, page_url, scenario, profile = sys.argv[1:5]
    d = Driver(driver_url)
    try:
        d.start(profile)
        d.open(page_url)
        {"not-running": scenario_not_running, "blocked": scenario_blocked,
         "insecure": scenario_insecure, "waiting": scenario_waiting,
         "connect": scenario_connect, "refused": scenario_refused}[scenario](d)
        shots = os.environ.get("QN_SCREENSHOT_DIR")
        if shots:
            os.makedirs(shots, exist_ok=True)
            d.screenshot(os.path.join(shots, f"{scenario}.png"))
    except Exception as error:
        print("FAIL:", error, file=sys.stderr)
        for entry in d.browser_log():
            print("browser:", entry.get("level"), entry.get("message"), file=sys.stderr)
        if d.session:
            try:
                print("message box:", d.text("message"), file=sys.stderr)
                print("state:", d.text("state"), file=sys.stderr)
            except Exception:
                pass
        return 1
    finally:
        d.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
