import { describe, expect, it } from 'vitest';
import type { Layer } from '../api/types';
import { createLayer } from './layers';
import { needsDrawing, previewSignature, type PreviewState } from './previewDrawing';

function layer(type: Layer['type'], change: Partial<Layer> = {}): Layer {
  return { ...createLayer(type, 0, type === 'camera_source' ? 'cam-1' : null), id: type, ...change };
}

const base = (change: Partial<PreviewState> = {}): PreviewState => ({
  width: 1920,
  height: 1080,
  layers: [layer('color')],
  imageLoaded: () => false,
  fontsGeneration: 0,
  ...change,
});

describe('previewSignature', () => {
  it('is none while a live camera is on the picture', () => {
    expect(previewSignature(base({ layers: [layer('color'), layer('camera_source')] }))).toBeNull();
  });

  it('is kept for a camera layer without a source (it draws "No source")', () => {
    expect(previewSignature(base({ layers: [layer('camera_source', { source_id: null })] }))).not.toBeNull();
  });

  it('of a running scene is its pump frame count, camera or not', () => {
    const running = base({ layers: [layer('camera_source')], liveFrames: 7 });
    expect(previewSignature(running)).toBe(previewSignature({ ...running, layers: [] }));
    expect(previewSignature(running)).not.toBe(previewSignature({ ...running, liveFrames: 8 }));
  });

  const changes: { what: string; change: Partial<PreviewState> }[] = [
    { what: 'a layer moved', change: { layers: [layer('color', { transform: { ...layer('color').transform, x: 0.5 } })] } },
    { what: 'a colour changed', change: { layers: [layer('color', { color: '#ffffff' })] } },
    { what: 'a layer added', change: { layers: [layer('color'), layer('text')] } },
    { what: 'the canvas resized', change: { width: 1280, height: 720 } },
  ];
  it.each(changes)('changes when $what', ({ change }) => {
    expect(previewSignature(base(change))).not.toBe(previewSignature(base()));
  });

  it('changes when an image layer has loaded, and not while it cannot load', () => {
    const image = layer('image', { image_path: '/missing.png' });
    const waiting = previewSignature(base({ layers: [image] }));
    expect(previewSignature(base({ layers: [image] }))).toBe(waiting);
    expect(previewSignature(base({ layers: [image], imageLoaded: () => true }))).not.toBe(waiting);
  });

  it('changes with the fonts only when a text layer is on the picture', () => {
    expect(previewSignature(base({ fontsGeneration: 2 }))).toBe(previewSignature(base()));
    const text = [layer('text')];
    expect(previewSignature(base({ layers: text, fontsGeneration: 2 }))).not.toBe(previewSignature(base({ layers: text })));
  });
});

describe('needsDrawing', () => {
  it.each([
    { drawn: undefined, signature: 'a', draw: true },
    { drawn: 'a', signature: 'a', draw: false },
    { drawn: 'a', signature: 'b', draw: true },
    { drawn: 'a', signature: null, draw: true },
    { drawn: undefined, signature: null, draw: true },
  ])('drawn $drawn, now $signature: $draw', ({ drawn, signature, draw }) => {
    expect(needsDrawing(drawn, signature)).toBe(draw);
  });
});
