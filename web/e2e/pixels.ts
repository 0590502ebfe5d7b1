// Reading screenshots: what is transparent, what is drawn, and where the pill's bars are.
import { PNG } from "pngjs";

export interface Image {
  width: number;
  height: number;
  at(x: number, y: number): [r: number, g: number, b: number, a: number];
}

export function decode(png: Buffer): Image {
  const image = PNG.sync.read(png);
  return {
    width: image.width,
    height: image.height,
    at(x, y) {
      const i = (image.width * y + x) * 4;
      const d = image.data;
      return [d[i], d[i + 1], d[i + 2], d[i + 3]];
    },
  };
}

export type Predicate = (r: number, g: number, b: number, a: number) => boolean;
export const bright: Predicate = (r, g, b, a) => a > 200 && r > 150 && g > 150 && b > 150;
export const green: Predicate = (r, g, b, a) => a > 200 && g > r + 60 && g > b + 30;
export const red: Predicate = (r, g, b, a) => a > 200 && r > g + 60 && r > b + 40;
// A white mark at any opacity over the black capsule.
export const lit: Predicate = (r, g, b, a) => a > 200 && r > 60 && Math.abs(r - g) < 20 && Math.abs(r - b) < 20;
export const opaqueDark: Predicate = (r, g, b, a) => a > 240 && r < 40 && g < 40 && b < 40;

export function count(image: Image, test: Predicate, box = { x: 0, y: 0, width: image.width, height: image.height }) {
  let n = 0;
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x; x < box.x + box.width; x++) if (test(...image.at(x, y))) n++;
  }
  return n;
}

// The share of the border pixels that show the desktop through: clear, or at most the faint
// edge of a shadow, never a painted background.
export function transparentBorder(image: Image, maxAlpha = 60) {
  let clear = 0;
  let total = 0;
  for (let x = 0; x < image.width; x++) {
    for (const y of [0, image.height - 1]) {
      total++;
      if (image.at(x, y)[3] <= maxAlpha) clear++;
    }
  }
  for (let y = 0; y < image.height; y++) {
    for (const x of [0, image.width - 1]) {
      total++;
      if (image.at(x, y)[3] <= maxAlpha) clear++;
    }
  }
  const corners = [image.at(0, 0), image.at(image.width - 1, 0)];
  if (corners.some(([, , , a]) => a !== 0)) return 0;
  return clear / total;
}

// Runs of columns that hold bright pixels, left to right, each with the height of its tallest
// column: the pill's bars.
export function brightColumns(
  image: Image,
  test: Predicate = bright,
): Array<{ x: number; width: number; height: number }> {
  const heights: number[] = [];
  for (let x = 0; x < image.width; x++) {
    let top = -1;
    let bottom = -1;
    for (let y = 0; y < image.height; y++) {
      if (!test(...image.at(x, y))) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    heights.push(top < 0 ? 0 : bottom - top + 1);
  }
  const runs: Array<{ x: number; width: number; height: number }> = [];
  for (let x = 0; x < heights.length; x++) {
    if (heights[x] === 0) continue;
    const last = runs.at(-1);
    if (last && last.x + last.width === x) {
      last.width++;
      last.height = Math.max(last.height, heights[x]);
    } else {
      runs.push({ x, width: 1, height: heights[x] });
    }
  }
  return runs;
}
