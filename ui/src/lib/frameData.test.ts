import { describe, expect, it } from 'vitest';
import { frameDataText, frameDataValue } from './frameData';

describe('frameDataText', () => {
  it.each([
    { bytes: [], text: '[]' },
    { bytes: [0], text: '[0]' },
    { bytes: [255, 216, 255, 217], text: '[255,216,255,217]' },
    { bytes: [9, 10, 99, 100, 199, 200], text: '[9,10,99,100,199,200]' },
  ])('$bytes -> $text', ({ bytes, text }) => {
    expect(frameDataText(Uint8Array.from(bytes))).toBe(text);
  });

  it('reads back as the same bytes, every value once', () => {
    const bytes = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i * 7) % 256);
    expect(JSON.parse(frameDataText(bytes))).toEqual(Array.from(bytes));
  });
});

describe('frameDataValue', () => {
  it('is the text as it is where JSON.rawJSON exists', () => {
    const raw = (text: string) => ({ rawJSON: text });
    expect(frameDataValue(Uint8Array.from([1, 2]), { rawJSON: raw })).toEqual({ rawJSON: '[1,2]' });
  });

  it('is a number array elsewhere, written by JSON.stringify as the same text', () => {
    const bytes = Uint8Array.from([255, 0, 17]);
    const value = frameDataValue(bytes, {});
    expect(value).toEqual([255, 0, 17]);
    expect(JSON.stringify(value)).toBe(frameDataText(bytes));
  });
});
