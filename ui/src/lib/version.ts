// The program's version, taken from the project's build description when the
// interface is built (vite.config.ts).
declare const __APP_VERSION__: string;

export async function appVersion(): Promise<string> {
  if (typeof __APP_VERSION__ !== 'string' || __APP_VERSION__ === '') throw new Error('No version was built in');
  return __APP_VERSION__;
}
