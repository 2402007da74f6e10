import { describe, expect, it } from 'vitest';
import { squircleCorner, traceRoundedRectPath, traceSquirclePath, type PathSink } from './cornerPaths';

function recorder() {
  const steps: (string | number)[][] = [];
  const sink: PathSink = {
    moveTo: (...a) => steps.push(['moveTo', ...a]),
    lineTo: (...a) => steps.push(['lineTo', ...a]),
    arcTo: (...a) => steps.push(['arcTo', ...a]),
    bezierCurveTo: (...a) => steps.push(['bezierCurveTo', ...a]),
    rect: (...a) => steps.push(['rect', ...a]),
    closePath: () => steps.push(['closePath']),
  };
  return { sink, steps };
}

describe('rounded rectangle', () => {
  it('starts on the top edge and turns each corner clockwise', () => {
    const { sink, steps } = recorder();
    traceRoundedRectPath(sink, 10, 20, 100, 50, 10);
    expect(steps).toEqual([
      ['moveTo', 20, 20],
      ['lineTo', 100, 20],
      ['arcTo', 110, 20, 110, 30, 10],
      ['lineTo', 110, 60],
      ['arcTo', 110, 70, 100, 70, 10],
      ['lineTo', 20, 70],
      ['arcTo', 10, 70, 10, 60, 10],
      ['lineTo', 10, 30],
      ['arcTo', 10, 20, 20, 20, 10],
      ['closePath'],
    ]);
  });

  it('the radius stops at half the shorter side', () => {
    const { sink, steps } = recorder();
    traceRoundedRectPath(sink, 0, 0, 100, 40, 500);
    expect(steps[0]).toEqual(['moveTo', 20, 0]);
    expect(steps[2]).toEqual(['arcTo', 100, 0, 100, 20, 20]);
  });
});

describe('smoothed corners', () => {
  it.each([
    // radius, smoothing, width, height -> reach R, control c
    [20, 0, 200, 100, 20, 20 * 0.5523],
    [20, 100, 200, 100, 32, 32 * 0.6723],
    [20, 50, 200, 100, 26, 26 * 0.6123],
    [20, 250, 200, 100, 32, 32 * 0.6723], // smoothing above 100 counts as 100
    [40, 100, 200, 60, 30, 30 * 0.6723], // R stops at half the height
    [500, 0, 200, 100, 50, 50 * 0.5523], // r stops at half the height first
  ])('r %d, S %d, %dx%d: R %d', (radius, smoothing, width, height, reach, control) => {
    const corner = squircleCorner(radius, smoothing, width, height);
    expect(corner.reach).toBeCloseTo(reach, 9);
    expect(corner.control).toBeCloseTo(control, 9);
  });

  it('each corner curve leaves the edges R from the corner, control points c along them', () => {
    const { sink, steps } = recorder();
    traceSquirclePath(sink, 0, 0, 200, 100, 20, 100);
    const R = 32;
    const c = 32 * 0.6723;
    expect(steps[0]).toEqual(['moveTo', R, 0]);
    expect(steps[1]).toEqual(['lineTo', 200 - R, 0]);
    const first = steps[2] as number[];
    expect(first[0]).toBe('bezierCurveTo');
    expect(first.slice(1).map((v) => Number((v as number).toFixed(6)))).toEqual(
      [200 - R + c, 0, 200, R - c, 200, R].map((v) => Number(v.toFixed(6))),
    );
    expect(steps.filter((step) => step[0] === 'bezierCurveTo')).toHaveLength(4);
    expect(steps.at(-1)).toEqual(['closePath']);
  });

  it('no radius gives a plain rectangle', () => {
    const { sink, steps } = recorder();
    traceSquirclePath(sink, 1, 2, 30, 40, 0, 80);
    expect(steps).toEqual([['rect', 1, 2, 30, 40]]);
  });
});
