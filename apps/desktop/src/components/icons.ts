// The icon set: line drawings on a 24 by 24 grid, stroked in the current text
// colour (the stroke settings live on the <svg> element of `Icon`). Each entry
// is the list of shapes of one drawing.

export type IconShape =
  | { kind: 'path'; d: string }
  | { kind: 'circle'; cx: number; cy: number; r: number }
  | { kind: 'rect'; x: number; y: number; width: number; height: number; rx?: number };

const path = (d: string): IconShape => ({ kind: 'path', d });
const circle = (cx: number, cy: number, r: number): IconShape => ({ kind: 'circle', cx, cy, r });
const rect = (x: number, y: number, width: number, height: number, rx?: number): IconShape =>
  rx === undefined ? { kind: 'rect', x, y, width, height } : { kind: 'rect', x, y, width, height, rx };

export const ICONS = {
  search: [circle(11, 11, 7), path('M16 16l5 5')],
  users: [
    circle(9, 8, 4),
    path('M2 21v-1a6 6 0 0 1 6-6h2a6 6 0 0 1 6 6v1'),
    path('M15.5 4.3a4 4 0 0 1 0 7.4'),
    path('M18 14.2a6 6 0 0 1 4 5.8v1'),
  ],
  emergency: [rect(3, 3, 18, 18, 4), path('M12 8v8M8 12h8')],
  shield: [path('M12 2.5l8 3v6c0 5-3.4 8.6-8 10-4.6-1.4-8-5-8-10v-6z'), path('M8.5 12l2.5 2.5 4.5-5')],
  settings: [
    path('M3 6h3M10 6h11M3 12h10M17 12h4M3 18h5M12 18h9'),
    circle(8, 6, 2),
    circle(15, 12, 2),
    circle(10, 18, 2),
  ],
  lock: [rect(4, 11, 16, 10, 2), path('M8 11V7a4 4 0 0 1 8 0v4')],
  alertTriangle: [
    path('M10.3 3.9L2.2 18a2 2 0 0 0 1.7 3h16.2a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z'),
    path('M12 9v4M12 17h.01'),
  ],
  alertOctagon: [path('M7.9 2h8.2L22 7.9v8.2L16.1 22H7.9L2 16.1V7.9z'), path('M12 8v4M12 16h.01')],
  check: [path('M5 12.5l4.5 4.5L19 7')],
  checkCircle: [circle(12, 12, 9), path('M8 12.5l2.8 2.8L16 10')],
  xCircle: [circle(12, 12, 9), path('M9 9l6 6M15 9l-6 6')],
  info: [circle(12, 12, 9), path('M12 11v5M12 8h.01')],
  chevronLeft: [path('M15 18l-6-6 6-6')],
  plus: [path('M12 5v14M5 12h14')],
  edit: [path('M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4z'), path('M14.5 5.5l3 3')],
  history: [path('M3 12a9 9 0 1 0 2.6-6.4L3 8'), path('M3 3v5h5'), path('M12 7v5l3 2')],
  ban: [circle(12, 12, 9), path('M5.6 5.6l12.8 12.8')],
  download: [path('M12 3v12'), path('M7 10l5 5 5-5'), path('M4 20h16')],
  printer: [
    path('M6 9V3h12v6'),
    path('M6 18H4a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-2'),
    rect(6, 14, 12, 7),
  ],
  sparkles: [
    path('M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8z'),
    path('M18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z'),
  ],
  wifiOff: [
    path('M2 8.8a15 15 0 0 1 4.2-2.6'),
    path('M10.7 5.1A15 15 0 0 1 22 8.8'),
    path('M5 12.5a10 10 0 0 1 5.2-2.6'),
    path('M16.5 11.3a10 10 0 0 1 2.5 1.2'),
    path('M8.5 16a5 5 0 0 1 7 0'),
    path('M12 20h.01'),
    path('M3 3l18 18'),
  ],
  network: [
    circle(12, 12, 2),
    path('M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7'),
    path('M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8'),
  ],
  heartPulse: [path('M20.4 12.6A5 5 0 0 0 12 6.3a5 5 0 0 0-8.4 6.3L12 21z'), path('M3 12h4l2-3 3 6 2-3h7')],
  pill: [path('M10.5 20.5a5 5 0 0 1-7-7l10-10a5 5 0 0 1 7 7z'), path('M8.5 8.5l7 7')],
  flask: [path('M9 3h6'), path('M10 3v6L4.5 19a1.5 1.5 0 0 0 1.3 2h12.4a1.5 1.5 0 0 0 1.3-2L14 9V3'), path('M7 15h10')],
  fileText: [
    path('M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z'),
    path('M14 2v6h6'),
    path('M8 13h8M8 17h6'),
  ],
  stethoscope: [path('M5 3H4v6a5 5 0 0 0 10 0V3h-1'), path('M9 14v1a6 6 0 0 0 12 0v-2'), circle(21, 11, 2)],
  droplet: [path('M12 2.7l5.7 5.6a8 8 0 1 1-11.4 0z')],
  user: [circle(12, 8, 4), path('M4 21v-1a7 7 0 0 1 7-7h2a7 7 0 0 1 7 7v1')],
  close: [path('M18 6L6 18M6 6l12 12')],
  key: [circle(7.5, 16.5, 4.5), path('M10.7 13.3L21 3'), path('M16 8l3 3M19 5l2 2')],
  table: [rect(3, 3, 18, 18, 2), path('M3 9h18M9 3v18')],
  chart: [path('M3 17l5-6 4 4 5-8 4 5'), path('M3 21h18')],
  arrowUp: [path('M12 19V5'), path('M5 12l7-7 7 7')],
  arrowDown: [path('M12 5v14'), path('M19 12l-7 7-7-7')],
  phone: [
    path(
      'M22 16.9v3a2 2 0 0 1-2.2 2 19.8 19.8 0 0 1-8.6-3.1 19.5 19.5 0 0 1-6-6A19.8 19.8 0 0 1 2.1 4.2 2 2 0 0 1 4.1 2h3a2 2 0 0 1 2 1.7c.1 1 .4 1.9.7 2.8a2 2 0 0 1-.5 2.1L8 9.9a16 16 0 0 0 6 6l1.3-1.3a2 2 0 0 1 2.1-.5c.9.3 1.8.6 2.8.7a2 2 0 0 1 1.7 2z',
    ),
  ],
  refresh: [
    path('M20 11a8 8 0 0 0-14.3-4.5L4 8'),
    path('M4 3v5h5'),
    path('M4 13a8 8 0 0 0 14.3 4.5L20 16'),
    path('M20 21v-5h-5'),
  ],
  globe: [circle(12, 12, 9), path('M3 12h18'), path('M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z')],
} satisfies Record<string, readonly IconShape[]>;

export type IconName = keyof typeof ICONS;

export const ICON_NAMES = Object.keys(ICONS) as IconName[];
