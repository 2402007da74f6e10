// When a scene's preview needs drawing again. The preview loop runs once per
// display frame; a frame that would draw the very picture already on the
// canvas is skipped. What the picture depends on goes into one text, its
// signature: a new signature means a new picture, and no signature (a live
// camera is on it) means a new picture on every frame.
import type { Layer } from '../api/types';

export interface PreviewState {
  width: number;
  height: number;
  // The layers in drawing order (visible ones only).
  layers: Layer[];
  // For a running scene: how many frames its pump has composed. Its preview
  // then shows the pump's newest frame, so that frame count is the picture.
  liveFrames?: number;
  // Whether the picture of an image layer has loaded.
  imageLoaded(layer: Layer): boolean;
  // Changes when the document's fonts have loaded (text layers).
  fontsGeneration: number;
}

export function previewSignature(state: PreviewState): string | null {
  if (state.liveFrames !== undefined) return `live ${state.width}x${state.height} ${state.liveFrames}`;
  if (state.layers.some((layer) => layer.type === 'camera_source' && layer.source_id)) return null;
  const loaded = state.layers.map((layer) => (layer.type === 'image' && state.imageLoaded(layer) ? 1 : 0)).join('');
  const fonts = state.layers.some((layer) => layer.type === 'text') ? state.fontsGeneration : 0;
  return `${state.width}x${state.height} ${fonts} ${loaded} ${JSON.stringify(state.layers)}`;
}

export function needsDrawing(drawn: string | null | undefined, signature: string | null): boolean {
  return signature === null || drawn !== signature;
}
