import { vi } from 'vitest';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

/** A deferred answer a test settles by hand. */
export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Installs a stand-in for the bridge the shell injects. A handler's return
 * value resolves the call; a thrown value rejects it; a handler returning a
 * promise answers when that promise settles. Commands without a handler are
 * answered the way the dispatcher answers an unknown name.
 */
export function installBridge(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const invoke = vi.fn((command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (thrown) {
      return Promise.reject(thrown);
    }
  });
  window.__HALVORIUM__ = { invoke };
  return {
    calls,
    invoke,
    handlers,
    count: (command: string) => calls.filter((c) => c.command === command).length,
  };
}

export function removeBridge() {
  delete window.__HALVORIUM__;
}

/** A command error as the dispatcher answers it; the code keeps its literal type. */
export const commandError = <C extends string>(code: C, extra: Record<string, unknown> = {}) => ({
  code,
  field: null,
  reason: null,
  retryAfterSecs: null,
  ...extra,
});
