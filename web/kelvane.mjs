// kelvane.js as an ES module, for pages and bundlers that import:
//
//   import { KelvaneBridge, Reason } from './kelvane.mjs';
//   const bridge = new KelvaneBridge('http://127.94.0.1:986/vpn');
//
// The client itself is kelvane.js, loaded from beside this file (copy both);
// importing it also defines the global `KelvaneBridge`, as the <script> tag
// does. Types: kelvane.d.mts.
import './kelvane.js';

export const KelvaneBridge = globalThis.KelvaneBridge;
export const KelvaneBridgeError = KelvaneBridge.Error;
export const Reason = KelvaneBridge.Reason;
export default KelvaneBridge;
