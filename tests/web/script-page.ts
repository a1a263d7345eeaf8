// A page that loads kelvane.js with a <script> tag and uses the global.
async function showState(element: HTMLElement): Promise<void> {
  const bridge: KelvaneBridge = new KelvaneBridge();
  try {
    element.textContent = await bridge.state();
  } catch (e) {
    if (e instanceof KelvaneBridge.Error) element.textContent = e.reason;
  }
  // @ts-expect-error: the global is the class, not an instance
  KelvaneBridge.state();
}
void showState;
