// The audio level meter under the device select.
export function meterWidthPercent(level: number): number {
  return Math.min(level * 500, 100);
}

export function meterIsLoud(level: number): boolean {
  return level > 0.1;
}

export function meterLabel(level: number): string {
  return level > 0.001 ? `${(level * 100).toFixed(1)}%` : 'Silent';
}
