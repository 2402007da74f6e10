// Outlines of a layer's box with rounded or smoothed corners, traced into a
// canvas path (or anything with the same path calls).
export interface PathSink {
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  arcTo(x1: number, y1: number, x2: number, y2: number, radius: number): void;
  bezierCurveTo(c1x: number, c1y: number, c2x: number, c2y: number, x: number, y: number): void;
  rect(x: number, y: number, w: number, h: number): void;
  closePath(): void;
}

export function traceRoundedRectPath(path: PathSink, left: number, top: number, width: number, height: number, radius: number) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  const right = left + width;
  const bottom = top + height;
  path.moveTo(left + r, top);
  path.lineTo(right - r, top);
  path.arcTo(right, top, right, top + r, r);
  path.lineTo(right, bottom - r);
  path.arcTo(right, bottom, right - r, bottom, r);
  path.lineTo(left + r, bottom);
  path.arcTo(left, bottom, left, bottom - r, r);
  path.lineTo(left, top + r);
  path.arcTo(left, top, left + r, top, r);
  path.closePath();
}

// The reach R of a smoothed corner and its control distance c.
export function squircleCorner(radius: number, smoothing: number, width: number, height: number): { reach: number; control: number } {
  const s = Math.min(Math.max(smoothing, 0), 100) / 100;
  const limit = Math.min(width / 2, height / 2);
  const reach = Math.min(Math.min(radius, limit) * (1 + 0.6 * s), limit);
  const control = Math.min(reach * (0.5523 + 0.12 * s), 0.98 * reach);
  return { reach, control };
}

export function traceSquirclePath(
  path: PathSink,
  left: number,
  top: number,
  width: number,
  height: number,
  radius: number,
  smoothing: number,
) {
  if (Math.min(radius, width / 2, height / 2) <= 0) {
    path.rect(left, top, width, height);
    return;
  }
  const { reach: R, control: c } = squircleCorner(radius, smoothing, width, height);
  const right = left + width;
  const bottom = top + height;
  path.moveTo(left + R, top);
  path.lineTo(right - R, top);
  path.bezierCurveTo(right - R + c, top, right, top + R - c, right, top + R);
  path.lineTo(right, bottom - R);
  path.bezierCurveTo(right, bottom - R + c, right - R + c, bottom, right - R, bottom);
  path.lineTo(left + R, bottom);
  path.bezierCurveTo(left + R - c, bottom, left, bottom - R + c, left, bottom - R);
  path.lineTo(left, top + R);
  path.bezierCurveTo(left, top + R - c, left + R - c, top, left + R, top);
  path.closePath();
}
