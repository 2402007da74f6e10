// Encodes pictures as JPEG off the page's script thread. A request carries
// an ImageBitmap (transferred) and a quality; the answer carries the JPEG's
// bytes (transferred), or null when no JPEG came out, or the error's text.
import type { EncodeAnswer, EncodeRequest } from './jpegEncoder';

let canvas: OffscreenCanvas | undefined;
let context: OffscreenCanvasRenderingContext2D | null = null;

async function encode({ picture, quality }: EncodeRequest): Promise<ArrayBuffer | null> {
  try {
    if (!canvas || canvas.width !== picture.width || canvas.height !== picture.height) {
      canvas = new OffscreenCanvas(picture.width, picture.height);
      context = canvas.getContext('2d');
    }
    if (!context) throw 'no 2D context on an OffscreenCanvas';
    // Copied, not drawn over: the last frame must not show through
    // transparent parts of this one.
    context.globalCompositeOperation = 'copy';
    context.drawImage(picture, 0, 0);
  } finally {
    picture.close();
  }
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality });
  return blob.type === 'image/jpeg' ? blob.arrayBuffer() : null;
}

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<EncodeRequest>) => void) | null;
  postMessage(message: EncodeAnswer, transfer?: Transferable[]): void;
};

scope.onmessage = (event) => {
  const { id } = event.data;
  encode(event.data).then(
    (bytes) => scope.postMessage({ id, bytes }, bytes ? [bytes] : []),
    (error) => scope.postMessage({ id, bytes: null, error: String(error) }),
  );
};
