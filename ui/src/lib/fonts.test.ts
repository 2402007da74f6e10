import { describe, expect, it } from 'vitest';
import { canvasFamily, filterFonts, layerFontSheet, noFontsText, pickerFontSheet, readFontList, scaledFontSize, wholeFontSize } from './fonts';

describe('fonts', () => {
  it.each([
    ['sans-serif', 'sans-serif'],
    ['system-ui', 'system-ui'],
    ['cursive', 'cursive'],
    ['Open Sans', '"Open Sans"'],
    [null, 'sans-serif'],
    ['', 'sans-serif'],
  ])('canvas family of %s: %s', (family, expected) => expect(canvasFamily(family)).toBe(expected));

  it.each([
    [48, 960, 48],
    [48, 1920, 96],
    [null, 1920, 96],
    [30, 480, 15],
  ])('size %s on a %d-wide frame: %d px', (size, width, pixels) => expect(scaledFontSize(size, width)).toBe(pixels));

  it.each([
    ['http://127.0.0.1:9/fonts', 'Open Sans', 'http://127.0.0.1:9/fonts/css?family=open-sans'],
    ['http://127.0.0.1:9', 'Big  Shoulders Display', 'http://127.0.0.1:9/css?family=big-shoulders-display'],
    ['http://127.0.0.1:9', 'serif', null],
    ['http://127.0.0.1:9', 'monospace', null],
    ['http://127.0.0.1:9', 'Inter Variable', null],
    ['', 'Open Sans', null],
  ])('layer sheet from %s for %s', (service, family, address) => expect(layerFontSheet(service, family)).toBe(address));

  it('picker sheet asks for the four weights; none without a service', () => {
    expect(pickerFontSheet('http://127.0.0.1:9', 'Open Sans')).toBe('http://127.0.0.1:9/css?family=Open%20Sans%3A400%2C500%2C600%2C700');
    expect(pickerFontSheet('', 'Open Sans')).toBe(null);
  });

  const list = readFontList({
    b: { familyName: 'Roboto', category: 'sans-serif' },
    a: { familyName: 'Lobster', category: 'display' },
    c: { familyName: 'Roboto Slab', category: 'serif' },
    d: { familyName: 'Merriweather', category: 'serif' },
    junk: { nothing: true },
  });

  it('the list is sorted by family name', () => {
    expect(list.map((f) => f.familyName)).toEqual(['Lobster', 'Merriweather', 'Roboto', 'Roboto Slab']);
  });

  it.each([
    ['', 'Roboto', ['Roboto', 'Lobster', 'Merriweather', 'Roboto Slab']],
    ['', null, ['Lobster', 'Merriweather', 'Roboto', 'Roboto Slab']],
    ['SERIF', null, ['Merriweather', 'Roboto', 'Roboto Slab']],
    ['slab', null, ['Roboto Slab']],
    ['ro', null, ['Roboto', 'Roboto Slab']],
    ['r', null, ['Roboto', 'Roboto Slab', 'Lobster', 'Merriweather']],
    ['zzz', null, []],
  ])('search %j (current %s)', (search, current, names) => {
    expect(filterFonts(list, search, current).map((f) => f.familyName)).toEqual(names);
  });

  it('no-match texts', () => {
    expect(noFontsText('zzz')).toBe('No fonts matching "zzz"');
    expect(noFontsText('')).toBe('No fonts found');
  });

  it.each([
    ['48', 48],
    ['48.6', 49],
    [12.4, 12],
    ['', 0],
    ['abc', 0],
    ['-5', 0],
  ])('font size entry %j is %d', (entry, size) => expect(wholeFontSize(entry)).toBe(size));
});
