// A small client for the Kelvane service's browser bridge: XML-RPC over HTTP POST
// to /vpn on the loopback interface. No build step, no dependencies; loaded with
// a plain <script> tag, it defines the global `KelvaneBridge`.
//
//   const bridge = new KelvaneBridge('http://127.94.0.1:986/vpn');
//   const state = await bridge.state();          // "disconnected", "connected", ...
//
// Every method resolves with the service's answer (a string or a number). The
// service never reports errors: a failed check gives a fixed default that looks
// like an answer. A request the service does not accept, a service that is not
// running and a browser that refuses access to the loopback address space all end
// the same way, with the connection closed; `call` then rejects with a
// `KelvaneBridgeError` whose `reason` tells the cases apart as far as a page can.
'use strict';

(function (global) {
  // Reasons a call fails, as a page can tell them apart.
  const Reason = Object.freeze({
    Blocked: 'blocked',          // the browser's local-network permission is denied
    NotRunning: 'not-running',   // nothing answered (or the connection was closed)
    Timeout: 'timeout',          // no answer within the call's time limit
    BadReply: 'bad-reply',       // an answer that is not an XML-RPC method response
    BadArgument: 'bad-argument', // a value this protocol cannot carry
  });

  class KelvaneBridgeError extends Error {
    constructor(reason, message) {
      super(message);
      this.name = 'KelvaneBridgeError';
      this.reason = reason;
    }
  }

  // The service may start the VPN application and wait about ten seconds for it,
  // and then waits for the application's answer; give it comfortably longer.
  const kCallTimeoutMs = 45000;

  // The browser's permission to reach the loopback address space. Chromium first
  // named it 'local-network-access' and later split it into 'local-network' and
  // 'loopback-network'; older browsers know neither.
  const kPermissionNames = ['loopback-network', 'local-network-access'];

  async function queryPermission() {
    if (!global.navigator || !navigator.permissions || !navigator.permissions.query) {
      return null;
    }
    for (const name of kPermissionNames) {
      try {
        const status = await navigator.permissions.query({ name });
        return { name, status };
      } catch (e) {
        // Unknown permission name in this browser: try the next one.
      }
    }
    return null;
  }

  function xmlValue(value) {
    if (typeof value === 'number') {
      if (!Number.isInteger(value) || value < -2147483648 || value > 2147483647) {
        throw new KelvaneBridgeError(Reason.BadArgument, 'integer out of range');
      }
      return '<int>' + value + '</int>';
    }
    const text = String(value);
    // The service neither escapes nor unescapes: text travels between the tags
    // unchanged, so a "<" would end the element early.
    if (text.includes('<')) {
      throw new KelvaneBridgeError(Reason.BadArgument, 'text values cannot contain "<"');
    }
    return '<string>' + text + '</string>';
  }

  function requestBody(method, params) {
    let body = '<?xml version="1.0"?>\r\n<methodCall>\r\n<methodName>' + method + '</methodName>\r\n';
    // An empty string element would not be recognised as a parameter at all, so
    // empty values are left out; for every method that takes them this gives the
    // same answer as sending them.
    const present = params.filter((p) => p !== undefined && p !== null && p !== '');
    if (present.length) {
      body += '<params>\r\n';
      for (const p of present) body += '<param><value>' + xmlValue(p) + '</value></param>\r\n';
      body += '</params>\r\n';
    }
    return body + '</methodCall>\r\n';
  }

  // The one value of a method response. The service does not escape "&" or "<"
  // inside a string, so when the text is not well-formed XML the value is taken
  // from between its tags instead.
  function parseResponse(text) {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    if (!doc.getElementsByTagName('parsererror').length) {
      const value = doc.querySelector('methodResponse > params > param > value');
      if (value) {
        const typed = value.firstElementChild;
        if (!typed) return value.textContent;
        if (typed.localName === 'int' || typed.localName === 'i4') return parseInt(typed.textContent, 10);
        return typed.textContent;
      }
    }
    const s = /<value><string>([\s\S]*?)<\/string><\/value>/.exec(text);
    if (s) return s[1];
    const i = /<value><int>(-?\d+)<\/int><\/value>/.exec(text);
    if (i) return parseInt(i[1], 10);
    throw new KelvaneBridgeError(Reason.BadReply, 'the service sent an answer this page does not understand');
  }

  class KelvaneBridge {
    constructor(endpoint) {
      this.endpoint = endpoint || 'http://127.94.0.1:986/vpn';
      // Whether this browser accepts fetch's targetAddressSpace member; found out
      // on the first call.
      this._targetAddressSpace = true;
    }

    // The permission state ('granted', 'prompt', 'denied'), or null when the
    // browser has no such permission (then access is not gated by it).
    async permission() {
      const found = await queryPermission();
      return found ? found.status.state : null;
    }

    // Calls for every change of the permission; returns the name queried, or null.
    async watchPermission(callback) {
      const found = await queryPermission();
      if (!found) return null;
      found.status.onchange = () => callback(found.status.state);
      callback(found.status.state);
      return found.name;
    }

    async _fetch(body, signal) {
      const init = {
        method: 'POST',
        headers: { 'Content-Type': 'text/xml' },
        body,
        signal,
        cache: 'no-store',
      };
      if (this._targetAddressSpace) {
        try {
          // Tells the browser up front that this request goes to the loopback
          // address space, so it asks the user instead of failing it.
          return await fetch(this.endpoint, Object.assign({ targetAddressSpace: 'loopback' }, init));
        } catch (e) {
          // A browser that does not know the member (or the value) rejects at once
          // with a TypeError naming it; retry without it from now on.
          if (!(e instanceof TypeError) || !/targetAddressSpace/i.test(String(e.message))) throw e;
          this._targetAddressSpace = false;
        }
      }
      return fetch(this.endpoint, init);
    }

    // Sends one method call; resolves with its value.
    async call(method, params = []) {
      const body = requestBody(method, params);
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), kCallTimeoutMs);
      let response;
      try {
        response = await this._fetch(body, controller.signal);
      } catch (e) {
        if (e instanceof KelvaneBridgeError) throw e;
        if (e && e.name === 'AbortError') {
          throw new KelvaneBridgeError(Reason.Timeout, 'the service did not answer in time');
        }
        // "Failed to fetch" says nothing more; the permission state is the only
        // way to tell a refusal by the browser from a service that is not there.
        const state = await this.permission().catch(() => null);
        if (state === 'denied') {
          throw new KelvaneBridgeError(Reason.Blocked,
            'this browser blocks the page from reaching services on this computer');
        }
        throw new KelvaneBridgeError(Reason.NotRunning, 'the Kelvane service is not answering at ' + this.endpoint);
      } finally {
        clearTimeout(timer);
      }
      return parseResponse(await response.text());
    }

    clientOS() { return this.call('clientOS'); }
    clientVersion() { return this.call('clientVersion'); }
    // 1 when the server may be used, else 0.
    authorize(server, port, webPort) { return this.call('authorize', [server, port, webPort]); }
    connect(server, port, webPort) { return this.call('connect', [server, port, webPort]); }
    connectWithToken(server, port, webPort, token) {
      return this.call('connectWithToken', [server, port, webPort, token]);
    }
    disconnect(token) { return this.call('disconnect', [token]); }
    suspend(token) { return this.call('suspend', [token]); }
    resume() { return this.call('resume'); }
    state() { return this.call('state'); }
    connectionTime() { return this.call('connectionTime'); }
    connectionTimeDisplayable() { return this.call('connectionTimeDisplayable'); }
    // "in,out" in bytes per second.
    trafficRates() { return this.call('trafficRates'); }
    // "in,out" in bytes since the connection was made.
    trafficTotals() { return this.call('trafficTotals'); }
  }

  KelvaneBridge.Reason = Reason;
  KelvaneBridge.Error = KelvaneBridgeError;
  KelvaneBridge.requestBody = requestBody;
  KelvaneBridge.parseResponse = parseResponse;
  global.KelvaneBridge = KelvaneBridge;
})(typeof window !== 'undefined' ? window : globalThis);
