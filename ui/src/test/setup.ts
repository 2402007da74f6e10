import { webcrypto } from 'node:crypto';
import { afterEach, expect } from 'vitest';
import { fake } from './fakeBridge';

// The pages use the browser's global Web Crypto (randomUUID); Node.js 18,
// Debian 12's, has it only as a module.
if (!('crypto' in globalThis)) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}

afterEach(() => {
  expect(fake.misuses, 'calls that the core would refuse').toEqual([]);
  fake.reset();
});
