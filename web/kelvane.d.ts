// Types of the global that kelvane.js defines when loaded with a <script> tag;
// the declarations themselves are kelvane.d.mts.
//
//   /// <reference path="kelvane.d.ts" />
//   const bridge = new KelvaneBridge();

declare var KelvaneBridge: typeof import('./kelvane.mjs').KelvaneBridge;
type KelvaneBridge = import('./kelvane.mjs').KelvaneBridge;
