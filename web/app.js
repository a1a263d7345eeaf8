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

  function showMessage(kind, text) {
    const box = $('message');
    box.className = kind || '';
    box.textContent = text || '';
  }

  function explain(error) {
    const R = KelvaneBridge.Reason;
    switch (error && error.reason) {
      case R.Blocked:
        return 'Your browser is blocking this page from reaching the Kelvane service on this computer.\n' +
          'Allow this site to access apps and services on this device (the browser asks once; ' +
          'the choice is under the site settings next to the address bar), then reload the page.';
      case R.NotRunning:
        return 'The Kelvane service is not running on this computer, or it is not reachable at ' +
          bridge.endpoint + '.\nStart it (for the demo: sudo scripts/demo) and this page will pick it up.';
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
    try {
      const value = await bridge.call(method, args || []);
      $('last-' + method).textContent = JSON.stringify(value);
      showMessage('', '');
      return value;
    } catch (e) {
      $('last-' + method).textContent = 'failed: ' + (e.reason || e.message);
      showMessage('error', explain(e));
      throw e;
    }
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
  });
  action('connect', async () => {
    const v = formValues();
    const result = v.token
      ? await run('connectWithToken', [v.server, v.port, v.webPort, v.token])
      : await run('connect', [v.server, v.port, v.webPort]);
    log('connect ' + v.server + ': ' + (result === '' ? '(no answer)' : result));
  });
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
      } else if (state === 'prompt' && !pageIsOnLoopback()) {
        showMessage('info', 'Your browser will ask whether this page may reach apps and services on this ' +
          'computer. Allow it to use the Kelvane service.');
      }
    });
    if (!name) $('permission').textContent = '';
  }

  async function start() {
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
