// The bar arithmetic of the level meter: every display frame moves each bar a fraction of the
// way toward a target set by the level, with a slow wobble so a steady voice still looks alive.
export const BAR_COUNT = 4;
export const BAR_WEIGHTS = [0.7, 1, 1, 0.7] as const;
export const BAR_SMOOTHING = [0.15, 0.2, 0.2, 0.15] as const;
export const BAR_WIDTH_PX = 5;
export const BAR_GAP_PX = 5;
export const BAR_ROW_HEIGHT_PX = 10;
export const MIN_SCALE = 1;
export const MAX_SCALE = 2;
export const GAIN = 1.2;
export const WOBBLE_THRESHOLD = 0.02;
export const WOBBLE_AMPLITUDE = 0.15;
export const WOBBLE_PHASE_STEP = 0.6;
export const WOBBLE_SPEED_PER_MS = 0.003;

export const restingBars = (): number[] => Array.from({ length: BAR_COUNT }, () => 1);

// The working values after one frame at this level and wall-clock time. Never clamped: the
// smoothing works on the unclamped values.
export function stepBars(working: readonly number[], level: number, nowMs: number): number[] {
  const t = nowMs * WOBBLE_SPEED_PER_MS;
  return working.map((value, i) => {
    const wobble = level > WOBBLE_THRESHOLD ? Math.sin(t + WOBBLE_PHASE_STEP * i) * WOBBLE_AMPLITUDE : 0;
    const target = 1 + (level * BAR_WEIGHTS[i] + wobble) * GAIN;
    return value + (target - value) * BAR_SMOOTHING[i];
  });
}

export const clampScale = (value: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, value));

// A bar's height for a displayed value, rounded so a bar that has settled is exactly 5 px.
export const barHeightPx = (scale: number) => Math.round(BAR_WIDTH_PX * scale * 100) / 100;
