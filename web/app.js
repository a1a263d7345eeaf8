// The demo page: wires the form and the status panel to KelvaneBridge.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);

  const endpointSelect = $('endpoint');
  const wanted = params.get('endpoint');
  if (wanted && /^http:\/\/(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|\[::1\]):\d{1,5}\/vpn$/.test(wanted)) {
    if (![...endpointSelect.options].some((o) => o.value === wanted)) {
      endpointSelect.add(new Option(wanted.replace(/^http:\/\//, '').replace(/\/vpn$/, ''), wanted));
    }
    endpointSelect.value = wanted;
  }
  let bridge = new KelvaneBridge(endpointSelect.value);

  const kMethods = ['clientOS', 'clientVersion', 'authorize', 'connect', 'connectWithToken', 'disconnect',
    'suspend', 'resume', 'state', 'connectionTime', 'connectionTimeDisplayable', 'trafficRates', 'trafficTotals'];
  const table = $('methods');
  for (const m of kMethods) {
    const row = table.insertRow();
    row.insertCell().textContent = m;
    const cell = row.insertCell();
    cell.id = 'last-' + m;
    cell.textContent = '—';
  }

  function log(text) {
    const line = document.createElement('div');
    line.textContent = new Date().toLocaleTimeString() + '  ' + text;
    const box = $('log');
    box.prepend(line);
    while (box.childElementCount > 200) box.lastElementChild.remove();
  }

  // The message box. A refusal by the application stays until the user's next
  // action, so the status polls that follow (which succeed) do not wipe it; the
  // advice for a page that can never reach the service stays for good.
  let messageHeld = null; // null, 'until-action' or 'always'
  function showMessage(kind, text, hold) {
    if (messageHeld === 'always') return;
    const box = $('message');
    box.className = kind || '';
    box.textContent = text || '';
    messageHeld = kind ? hold || null : null;
  }
  function clearMessage() {
    if (!messageHeld) showMessage('', '');
  }

  // A page that is not a secure context (plain HTTP from anywhere but this
  // computer) is never allowed to reach the loopback address space: the
  // browser does not even ask, so allowing anything cannot help.
  const kInsecureAdvice =
    'This page was loaded over plain HTTP from another computer, so your browser never lets it ' +
    'reach the Kelvane service on this computer, whatever you allow.\n' +
    'Open the page over HTTPS (an address that starts with https://).';
  const pageIsInsecure = () => !window.isSecureContext;

  // The waiting state: a call that the service holds while it starts the
  // application (up to about ten seconds), or while the application answers.
  const kWaitShownAfterMs = 800;
  const pending = new Set();
  let waitTicker = null;
  function updateWaiting() {
    const box = $('waiting');
    const now = Date.now();
    const slow = [...pending].filter((call) => now - call.since >= kWaitShownAfterMs);
    if (!slow.length) {
      box.classList.remove('active');
      clearInterval(waitTicker);
      waitTicker = null;
      return;
    }
    const oldest = Math.min(...slow.map((call) => call.since));
    const seconds = Math.floor((now - oldest) / 1000);
    $('waiting-text').textContent = 'Waiting for the Kelvane Nimbrel application (' + slow[0].method +
      ', ' + seconds + ' s) — the service starts it when it is not running, which can take up to ' +
      'about ten seconds.';
    box.classList.add('active');
    if (!waitTicker) waitTicker = setInterval(updateWaiting, 250);
  }

  function explain(error) {
    const R = KelvaneBridge.Reason;
    switch (error && error.reason) {
      case R.Blocked:
        if (pageIsInsecure()) return kInsecureAdvice;
        return 'Your browser is blocking this page from reaching the Kelvane service on this computer.\n' +
          'Allow this site to access apps and services on this device (the browser asks once; ' +
          'the choice is under the site settings next to the address bar), then reload the page.';
      case R.NotRunning:
        if (pageIsInsecure()) return kInsecureAdvice;
        return 'The Kelvane service is not running on this computer, or it is not reachable at ' +
          bridge.endpoint + '.\nStart it (for the demo, as root: scripts/demo) and this page will pick it up.';
      case R.Timeout:
        return 'The service did not answer in time. Is the Kelvane Nimbrel application running and logged in?';
      case R.BadArgument:
        return 'That value cannot be sent: ' + error.message + '.';
      default:
        return 'Unexpected answer from the service: ' + (error && error.message);
    }
  }

  // One call, with its answer shown in the method table and failures explained.
  async function run(method, args) {
    const call = { method, since: Date.now() };
    pending.add(call);
    const shower = setTimeout(updateWaiting, kWaitShownAfterMs);
    try {
      const value = await bridge.call(method, args || []);
      $('last-' + method).textContent = JSON.stringify(value);
      clearMessage();
      return value;
    } catch (e) {
      $('last-' + method).textContent = 'failed: ' + (e.reason || e.message);
      showMessage('error', explain(e));
      throw e;
    } finally {
      clearTimeout(shower);
      pending.delete(call);
      updateWaiting();
    }
  }

  // The application answers a request it will not carry out with a text such
  // as "invalid server" or "invalid token"; say so where the user looks.
  function showRefusal(what, answer) {
    const advice = /token/.test(answer) ? 'Check the security token.' :
      /server/.test(answer) ? 'Check the server name and the ports.' : '';
    showMessage('refused', 'The Kelvane Nimbrel application refused to ' + what + ': ' + answer + '.' +
      (advice ? '\n' + advice : ''), 'until-action');
  }
  function checkAnswer(what, answer) {
    if (typeof answer === 'string' && /^invalid\b/.test(answer)) showRefusal(what, answer);
  }

  function formatBytes(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(n) || 0;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit++; }
    return (unit ? value.toFixed(1) : String(value)) + ' ' + units[unit];
  }

  function pair(text, suffix) {
    const parts = String(text).split(',');
    if (parts.length !== 2) return String(text);
    return formatBytes(parts[0]) + suffix + ' / ' + formatBytes(parts[1]) + suffix;
  }

  function setState(state) {
    const el = $('state');
    el.textContent = state;
    el.dataset.state = state;
    $('connect').disabled = state === 'connected' || state === 'connecting';
    $('disconnect').disabled = state === 'disconnected';
    $('suspend').disabled = state !== 'connected';
    $('resume').disabled = state !== 'suspended';
  }

  // The status is polled one request at a time: when the application is not
  // running, each request makes the service start it and wait for it, and
  // overlapping polls would only pile up.
  let polling = false;
  let pollTimer = null;
  async function refresh() {
    if (polling) return;
    polling = true;
    clearTimeout(pollTimer);
    try {
      setState(await run('state'));
      $('seconds').textContent = String(await run('connectionTime'));
      $('timer').textContent = (await run('connectionTimeDisplayable')) || '—';
      $('rates').textContent = pair(await run('trafficRates'), '/s');
      $('totals').textContent = pair(await run('trafficTotals'), '');
    } catch (e) {
      setState('unknown');
    } finally {
      polling = false;
      document.body.dataset.polls = String(Number(document.body.dataset.polls || 0) + 1);
      pollTimer = setTimeout(refresh, document.hidden ? 5000 : 1000);
    }
  }

  function formValues() {
    return {
      server: $('server').value.trim(),
      port: parseInt($('port').value, 10) || 0,
      webPort: parseInt($('webPort').value, 10) || 0,
      token: $('token').value,
    };
  }

  function action(id, fn) {
    $(id).addEventListener('click', async () => {
      if (messageHeld === 'until-action') {
        messageHeld = null;
        showMessage('', '');
      }
      $(id).disabled = true;
      try {
        await fn();
      } catch (e) {
        // Already shown by run().
      } finally {
        $(id).disabled = false;
        refresh();
      }
    });
  }

  action('authorize', async () => {
    const v = formValues();
    const ok = await run('authorize', [v.server, v.port, v.webPort]);
    log('authorize ' + v.server + ': ' + (ok ? 'allowed' : 'refused'));
    if (!ok) showRefusal('authorize ' + (v.server || 'an empty server name'), 'not allowed');
  });
  action('connect', async () => {
    const v = formValues();
    const result = v.token
      ? await run('connectWithToken', [v.server, v.port, v.webPort, v.token])
      : await run('connect', [v.server, v.port, v.webPort]);
    log('connect ' + v.server + ': ' + (result === '' ? '(no answer)' : result));
    checkAnswer('connect', result);
  });
  // The service answers these with "" whatever the application said.
  action('disconnect', async () => { await run('disconnect', [formValues().token]); log('disconnect sent'); });
  action('suspend', async () => { await run('suspend', [formValues().token]); log('suspend sent'); });
  action('resume', async () => { await run('resume'); log('resume sent'); });

  endpointSelect.addEventListener('change', () => {
    bridge = new KelvaneBridge(endpointSelect.value);
    start();
  });

  // A page served from this computer itself is in the loopback address space
  // already; the browser asks nothing before it reaches the service.
  function pageIsOnLoopback() {
    return /^(127\.\d+\.\d+\.\d+|localhost|\[::1\])$/.test(location.hostname);
  }

  async function showPermission() {
    const name = await bridge.watchPermission((state) => {
      $('permission').textContent = 'local access: ' + state;
      if (state === 'denied') {
        showMessage('error', explain({ reason: KelvaneBridge.Reason.Blocked }));
      } else if (state === 'prompt' && pageIsInsecure()) {
        showMessage('error', kInsecureAdvice, 'always');
      } else if (state === 'prompt' && !pageIsOnLoopback()) {
        showMessage('info', 'Your browser will ask whether this page may reach apps and services on this ' +
          'computer. Allow it to use the Kelvane service.');
      }
    });
    if (!name) $('permission').textContent = '';
  }

  async function start() {
    if (pageIsInsecure()) showMessage('error', kInsecureAdvice, 'always');
    await showPermission();
    try {
      $('clientOS').textContent = await run('clientOS');
      $('clientVersion').textContent = await run('clientVersion');
      log('service found at ' + bridge.endpoint);
    } catch (e) {
      log('service not reachable at ' + bridge.endpoint);
    }
    refresh();
  }

  document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });
  start();
})();
