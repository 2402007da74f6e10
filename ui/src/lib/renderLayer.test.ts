import { describe, expect, it } from 'vitest';
import type { Layer } from '../api/types';
import { createLayer } from './layers';
import { cropRectangle, renderLayer, type LayerSources } from './renderLayer';

// A 2D context that records what is drawn.
function recordingContext() {
  const steps: string[] = [];
  const state: Record<string, unknown> = {};
  const context = new Proxy(state, {
    get(_, key: string) {
      return (...args: unknown[]) => steps.push(`${key}(${args.map((a) => (typeof a === 'number' ? +a.toFixed(3) : typeof a === 'string' ? a : typeof a)).join(', ')})`);
    },
    set(_, key: string, value) {
      steps.push(`${key}=${value}`);
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
  return { context, steps };
}

const noSources: LayerSources = { video: () => undefined, image: () => undefined };

function layerOf(type: Layer['type'], fields: Partial<Layer> = {}, transform: Partial<Layer['transform']> = {}): Layer {
  const layer = { ...createLayer(type, 0, null), ...fields };
  layer.transform = { ...layer.transform, ...transform };
  return layer;
}

describe('renderLayer', () => {
  it.each([
    [960, '48px sans-serif'],
    [1920, '96px sans-serif'],
  ])('a text of font size 48 on a %d-wide frame draws at %s', (width, font) => {
    const { context, steps } = recordingContext();
    renderLayer(context, layerOf('text'), width, (width * 9) / 16, noSources);
    expect(steps).toContain(`font=${font}`);
    expect(steps).toContain('fillText(Text, 0, 0)');
  });

  it('a named family is quoted', () => {
    const { context, steps } = recordingContext();
    renderLayer(context, layerOf('text', { font_family: 'Open Sans', font_size: 30 }), 960, 540, noSources);
    expect(steps).toContain('font=30px "Open Sans"');
  });

  it.each([
    [960, 20],
    [1920, 40],
  ])('a border radius of 20 on a %d-wide frame is %d px', (width, radius) => {
    const { context, steps } = recordingContext();
    renderLayer(context, layerOf('color', {}, { border_radius: 20 }), width, (width * 9) / 16, noSources);
    expect(steps.some((step) => step.startsWith('arcTo(') && step.endsWith(`, ${radius})`))).toBe(true);
    expect(steps).toContain('clip()');
  });

  it('rotation turns about the box centre; opacity applies; the state is restored', () => {
    const { context, steps } = recordingContext();
    renderLayer(context, layerOf('color', { color: '#ff0000' }, { x: 0.25, y: 0.25, width: 0.5, height: 0.5, rotation: 90, opacity: 0.5 }), 960, 540, noSources);
    expect(steps).toEqual([
      'save()',
      'globalAlpha=0.5',
      'translate(480, 270)',
      `rotate(${+(Math.PI / 2).toFixed(3)})`,
      'translate(-480, -270)',
      'fillStyle=#ff0000',
      'fillRect(240, 135, 480, 270)',
      'restore()',
    ]);
  });

  it.each([
    ['cam-1', 'Connecting...'],
    [null, 'No source'],
  ])('a camera layer without a picture (source %s) says %s', (source, text) => {
    const { context, steps } = recordingContext();
    renderLayer(context, layerOf('camera_source', { source_id: source }), 960, 540, noSources);
    expect(steps).toContain('fillStyle=#1a1a1a');
    expect(steps).toContain(`fillText(${text}, 480, 270)`);
  });

  it('a cropped picture draws only its visible part into the box', () => {
    const layer = layerOf('image', { image_path: '/a.png' }, { crop_left: 0.1, crop_right: 0.2, crop_top: 0.25, crop_bottom: 0 });
    expect(cropRectangle(layer, 1000, 400)).toEqual([100, 100, 700, 300]);
    const image = { naturalWidth: 1000, naturalHeight: 400 } as unknown as HTMLImageElement;
    const { context, steps } = recordingContext();
    renderLayer(context, layer, 960, 540, { video: () => undefined, image: () => image });
    expect(steps).toContain('drawImage(object, 100, 100, 700, 300, 0, 0, 960, 540)');
  });
});
