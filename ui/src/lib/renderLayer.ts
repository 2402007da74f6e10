// Draws one layer into a frame of width W and height H. Radius and font size
// are given for a 960-pixel-wide frame and scale with the width.
import type { Layer } from '../api/types';
import { traceRoundedRectPath, traceSquirclePath } from './cornerPaths';
import { canvasFamily, scaledFontSize } from './fonts';

export interface LayerSources {
  video(deviceId: string | null): HTMLVideoElement | undefined;
  image(layer: Layer): CanvasImageSource & { naturalWidth: number; naturalHeight: number } | undefined;
}

// The source rectangle of a picture vw x vh under the layer's crops.
export function cropRectangle(layer: Layer, vw: number, vh: number): [number, number, number, number] {
  const t = layer.transform;
  return [t.crop_left * vw, t.crop_top * vh, vw * (1 - t.crop_left - t.crop_right), vh * (1 - t.crop_top - t.crop_bottom)];
}

function isCropped(layer: Layer): boolean {
  const t = layer.transform;
  return t.crop_top > 0 || t.crop_right > 0 || t.crop_bottom > 0 || t.crop_left > 0;
}

export function renderLayer(context: CanvasRenderingContext2D, layer: Layer, W: number, H: number, sources: LayerSources) {
  const t = layer.transform;
  const left = t.x * W;
  const top = t.y * H;
  const w = t.width * W;
  const h = t.height * H;
  const r = t.border_radius * (W / 960);
  const cropped = isCropped(layer);

  context.save();
  try {
    context.globalAlpha = t.opacity;
    if (t.rotation !== 0) {
      context.translate(left + w / 2, top + h / 2);
      context.rotate((t.rotation * Math.PI) / 180);
      context.translate(-(left + w / 2), -(top + h / 2));
    }
    if (r > 0) {
      context.beginPath();
      if (t.corner_smoothing > 0) traceSquirclePath(context, left, top, w, h, r, t.corner_smoothing);
      else traceRoundedRectPath(context, left, top, w, h, r);
      context.clip();
    }
    const drawPicture = (picture: CanvasImageSource, pw: number, ph: number) => {
      if (cropped) {
        const [sx, sy, sw, sh] = cropRectangle(layer, pw, ph);
        if (sw > 0 && sh > 0) context.drawImage(picture, sx, sy, sw, sh, left, top, w, h);
      } else context.drawImage(picture, left, top, w, h);
    };
    switch (layer.type) {
      case 'color':
        context.fillStyle = layer.color || '#000000';
        context.fillRect(left, top, w, h);
        break;
      case 'camera_source': {
        const video = sources.video(layer.source_id);
        if (video && video.readyState >= 2 && video.videoWidth > 0) drawPicture(video, video.videoWidth, video.videoHeight);
        else {
          context.fillStyle = '#1a1a1a';
          context.fillRect(left, top, w, h);
          context.fillStyle = 'rgba(255, 255, 255, 0.2)';
          context.font = '14px system-ui, sans-serif';
          context.textAlign = 'center';
          context.textBaseline = 'middle';
          context.fillText(layer.source_id ? 'Connecting...' : 'No source', left + w / 2, top + h / 2);
        }
        break;
      }
      case 'image': {
        const image = layer.image_path ? sources.image(layer) : undefined;
        if (image && image.naturalWidth > 0) drawPicture(image, image.naturalWidth, image.naturalHeight);
        break;
      }
      case 'text':
        context.font = `${scaledFontSize(layer.font_size, W)}px ${canvasFamily(layer.font_family)}`;
        context.fillStyle = layer.text_color || '#ffffff';
        context.textAlign = 'left';
        context.textBaseline = 'top';
        if (layer.text) context.fillText(layer.text, left, top);
        break;
    }
  } finally {
    context.restore();
  }
}
