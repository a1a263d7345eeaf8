// A page that imports the module, as the declarations promise it may; the
// lines marked as expected errors are uses the declarations must refuse.
import KelvaneDefault, { KelvaneBridge, KelvaneBridgeError, Reason } from '../../web/kelvane.mjs';

export async function run(): Promise<string> {
  const bridge: KelvaneBridge = new KelvaneBridge('http://127.94.0.1:986/vpn');
  const same: KelvaneBridge = new KelvaneDefault();
  const os: string = await bridge.clientOS();
  const seconds: number = await bridge.connectionTime();
  const allowed: number = await same.authorize('vpn.example.net', 443, '443');
  const answer: string = await bridge.connectWithToken('vpn.example.net', 443, 443, 'token-123');
  const value: string | number = await bridge.call('state');
  await bridge.disconnect();
  const state = await bridge.permission();
  if (state === 'denied' || state === null) return os;
  try {
    await bridge.connect('vpn.example.net', 443, 443);
  } catch (e) {
    if (e instanceof KelvaneBridgeError && e.reason === Reason.Blocked) return 'blocked';
    if (e instanceof KelvaneBridge.Error && e.reason === 'not-running') return 'not running';
  }
  const body: string = KelvaneBridge.requestBody('connect', ['vpn.example.net', 443, undefined]);
  // @ts-expect-error: the server is a string
  await bridge.connect(443, 443, 443);
  // @ts-expect-error: no such reason
  const wrong: Reason = 'offline';
  // @ts-expect-error: connectionTime answers a number
  const text: string = await bridge.connectionTime();
  return [os, seconds, allowed, answer, value, body, wrong, text].join();
}
