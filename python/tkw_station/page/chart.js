// The yield per day as an SVG of the page's own: a bar per day, its height
// the yield, the day's count under it; a day with no unit has no bar.

import { svg } from "./dom.js";

const WIDTH = 700;
const HEIGHT = 240;
const LEFT = 40;
const BOTTOM = 40;
const TOP = 10;

export function yieldChart(days) {
  const plot = HEIGHT - BOTTOM - TOP;
  const step = (WIDTH - LEFT) / Math.max(days.length, 1);
  const chart = svg("svg", { viewBox: `0 0 ${WIDTH} ${HEIGHT}`, class: "yield-chart", role: "img",
    "aria-label": "Yield per day" });
  for (const level of [0, 50, 100]) {
    const y = TOP + plot * (1 - level / 100);
    chart.append(svg("line", { x1: LEFT, x2: WIDTH, y1: y, y2: y, class: "grid" }),
      svg("text", { x: LEFT - 6, y: y + 4, class: "axis", "text-anchor": "end" }, level + "%"));
  }
  days.forEach((day, i) => {
    const x = LEFT + i * step;
    if (day.yield !== null) {
      const h = (plot * day.yield) / 100;
      chart.append(svg("rect", { x: x + step * 0.15, y: TOP + plot - h, width: step * 0.7,
        height: Math.max(h, 1), class: "day", "data-day": day.day },
        svg("title", {}, `${day.day}: ${day.yield} % of ${day.count}`)));
    }
    chart.append(svg("text", { x: x + step / 2, y: HEIGHT - BOTTOM + 16, class: "axis",
      "text-anchor": "middle" }, day.day.slice(8)));
    chart.append(svg("text", { x: x + step / 2, y: HEIGHT - BOTTOM + 32, class: "count",
      "text-anchor": "middle" }, String(day.count)));
  });
  return chart;
}
