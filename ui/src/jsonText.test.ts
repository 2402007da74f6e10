import { describe, expect, it } from 'vitest';
import { argumentsText, byteArrayJson, JsonText } from './jsonText';

describe('byteArrayJson', () => {
  const every = Uint8Array.from({ length: 256 }, (_, i) => 255 - i);
  const noise = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7919 + (i >> 3)) & 255);
  it.each([
    ['no bytes', new Uint8Array(0)],
    ['one zero', Uint8Array.of(0)],
    ['one 255', Uint8Array.of(255)],
    ['a JPEG start and end', Uint8Array.of(0xff, 0xd8, 0xff, 0xd9)],
    ['every value', every],
    ['a frame-sized run', noise],
  ])('%s: the text JSON.stringify gives', (_, bytes) => {
    expect(byteArrayJson(bytes).text).toBe(JSON.stringify(Array.from(bytes)));
  });

  it('a view into a larger buffer writes only its own bytes', () => {
    const buffer = Uint8Array.of(1, 2, 3, 4, 5);
    expect(byteArrayJson(buffer.subarray(1, 3)).text).toBe('[2,3]');
  });
});

describe('argumentsText', () => {
  it.each([
    ['plain members', { outputId: 's1', width: 1920, on: true, none: null }],
    ['texts that need escapes', { name: 'a "b"\n\\ \u0000 é', list: [1, 'x', { y: 2 }] }],
    ['members JSON leaves out', { kept: 1, gone: undefined, action: () => 1 }],
    ['no members', {}],
  ])('%s: as JSON.stringify writes them', (_, args) => {
    expect(argumentsText(args)).toBe(JSON.stringify(args));
  });

  it('JSON text members go in as they are and read back as their values', () => {
    const text = argumentsText({ outputId: 's1', frameData: byteArrayJson(Uint8Array.of(255, 216)), width: 2 });
    expect(text).toBe('{"outputId":"s1","frameData":[255,216],"width":2}');
    expect(JSON.parse(argumentsText({ raw: new JsonText('{"a":[1]}') }))).toEqual({ raw: { a: [1] } });
  });
});
