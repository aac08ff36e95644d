// A die face as the desktop draws it: a rounded square on the twelve control
// points, smoothed into a quadratic spline through the midpoints of its
// edges, and pips of radius 3.5; pink with white pips while held.
import { el } from "../dom";

const SVG = "http://www.w3.org/2000/svg";
const CONTROL: [number, number][] = [
  [11, 3], [49, 3], [57, 3], [57, 11], [57, 49], [57, 57],
  [49, 57], [11, 57], [3, 57], [3, 49], [3, 11], [3, 3],
];

function faceOutline(): string {
  const n = CONTROL.length;
  const mid = (i: number) => {
    const [ax, ay] = CONTROL[i % n];
    const [bx, by] = CONTROL[(i + 1) % n];
    return `${(ax + bx) / 2} ${(ay + by) / 2}`;
  };
  let path = `M${mid(n - 1)}`;
  for (let i = 0; i < n; ++i) path += `Q${CONTROL[i][0]} ${CONTROL[i][1]} ${mid(i)}`;
  return path + "Z";
}
const OUTLINE = faceOutline();

export function pipCentres(value: number): [number, number][] {
  switch (value) {
    case 1: return [[30, 30]];
    case 2: return [[16, 16], [44, 44]];
    case 3: return [[16, 16], [30, 30], [44, 44]];
    case 4: return [[16, 16], [44, 16], [16, 44], [44, 44]];
    case 5: return [[16, 16], [44, 16], [30, 30], [16, 44], [44, 44]];
    case 6: return [[16, 16], [44, 16], [16, 32], [44, 32], [16, 44], [44, 44]];
    default: return [];
  }
}

// What a screen reader says for die `position` (0 to 4): "Würfel 2: 5, gehalten".
export function dieName(position: number, value: number, held: boolean): string {
  const face = pipCentres(value).length === 0 ? "leer" : String(value);
  return `Würfel ${position + 1}: ${face}${held ? ", gehalten" : ""}`;
}

export class DieButton {
  readonly button: HTMLButtonElement;
  private readonly svg: SVGSVGElement;

  constructor(readonly position: number, pressed: (position: number) => void) {
    this.svg = document.createElementNS(SVG, "svg");
    this.svg.setAttribute("viewBox", "0 0 60 60");
    this.svg.setAttribute("aria-hidden", "true");
    this.button = el("button", { type: "button", class: "die", "data-die": position, "aria-pressed": "false" });
    this.button.append(this.svg);
    // On the press, as the desktop does, not on the release.
    this.button.addEventListener("pointerdown", (event) => {
      if (event.button === 0) {
        event.preventDefault();
        pressed(position);
      }
    });
    // Keyboard and screen readers press it with a click event of detail 0.
    this.button.addEventListener("click", (event) => {
      if (event.detail === 0) pressed(position);
    });
    this.show(0, false);
  }

  show(value: number, held: boolean): void {
    const face = document.createElementNS(SVG, "path");
    face.setAttribute("d", OUTLINE);
    face.setAttribute("class", held ? "face held" : "face");
    const nodes: SVGElement[] = [face];
    for (const [x, y] of pipCentres(value)) {
      const pip = document.createElementNS(SVG, "circle");
      pip.setAttribute("cx", String(x));
      pip.setAttribute("cy", String(y));
      pip.setAttribute("r", "3.5");
      pip.setAttribute("class", held ? "pip held" : "pip");
      nodes.push(pip);
    }
    this.svg.replaceChildren(...nodes);
    this.button.setAttribute("aria-pressed", String(held));
    this.button.setAttribute("aria-label", dieName(this.position, value, held));
    this.button.dataset.value = String(value);
    this.button.dataset.held = String(held);
  }
}
