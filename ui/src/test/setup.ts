import { afterEach, expect } from 'vitest';
import { fake } from './fakeBridge';

afterEach(() => {
  expect(fake.misuses, 'calls that the core would refuse').toEqual([]);
  fake.reset();
});
