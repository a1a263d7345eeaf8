// Types of kelvane.mjs (and, through kelvane.d.ts, of the global that
// kelvane.js defines).

/** Why a call failed, as far as a page can tell. */
export declare const Reason: Readonly<{
  /** The browser's local-network permission is denied. */
  Blocked: 'blocked';
  /** Nothing answered, or the connection was closed (also: a request the service refused). */
  NotRunning: 'not-running';
  /** No answer within the call's time limit (45 s). */
  Timeout: 'timeout';
  /** An answer that is not an XML-RPC method response. */
  BadReply: 'bad-reply';
  /** A value this protocol cannot carry (a "<" in text, a number that is not a 32-bit integer). */
  BadArgument: 'bad-argument';
}>;
export type Reason = (typeof Reason)[keyof typeof Reason];

/** A value of a method call or of its answer. */
export type KelvaneValue = string | number;
/** A parameter; undefined, null and "" are left out of the call. */
export type KelvaneParam = KelvaneValue | undefined | null;
/** The browser's permission to reach the loopback address space. */
export type KelvanePermissionState = 'granted' | 'prompt' | 'denied';

export declare class KelvaneBridgeError extends Error {
  constructor(reason: Reason, message: string);
  readonly name: 'KelvaneBridgeError';
  readonly reason: Reason;
}

export declare class KelvaneBridge {
  /** @param endpoint defaults to 'http://127.94.0.1:986/vpn' */
  constructor(endpoint?: string);
  readonly endpoint: string;

  static readonly Reason: typeof Reason;
  static readonly Error: typeof KelvaneBridgeError;
  /** The XML-RPC request body of one call. */
  static requestBody(method: string, params: readonly KelvaneParam[]): string;
  /** The one value of a method response; throws a KelvaneBridgeError ('bad-reply'). */
  static parseResponse(text: string): KelvaneValue;

  /** The permission state, or null when the browser has no such permission. */
  permission(): Promise<KelvanePermissionState | null>;
  /** Calls back now and on every change; resolves with the permission's name, or null. */
  watchPermission(callback: (state: KelvanePermissionState) => void): Promise<string | null>;
  /** One method call; rejects with a KelvaneBridgeError. */
  call(method: string, params?: readonly KelvaneParam[]): Promise<KelvaneValue>;

  /** "Mac OS <version>". */
  clientOS(): Promise<string>;
  /** "<short version>,<build>", or "0.0.0,0". */
  clientVersion(): Promise<string>;
  /** 1 when the server may be used, else 0. */
  authorize(server: string, port: number | string, webPort: number | string): Promise<number>;
  /** The application's answer: "connecting", "connected", "invalid server", ...; "" without one. */
  connect(server: string, port: number | string, webPort: number | string): Promise<string>;
  /** As connect; the stand-in also answers "invalid token". */
  connectWithToken(
    server: string,
    port: number | string,
    webPort: number | string,
    token: string,
  ): Promise<string>;
  disconnect(token?: string): Promise<string>;
  suspend(token?: string): Promise<string>;
  resume(): Promise<string>;
  /** "disconnected", "connecting", "connected", "suspended". */
  state(): Promise<string>;
  /** Seconds connected. */
  connectionTime(): Promise<number>;
  /** "hh:mm:ss", or "". */
  connectionTimeDisplayable(): Promise<string>;
  /** "in,out" in bytes per second. */
  trafficRates(): Promise<string>;
  /** "in,out" in bytes since the connection was made. */
  trafficTotals(): Promise<string>;
}

export default KelvaneBridge;
