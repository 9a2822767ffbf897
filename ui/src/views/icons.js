// The page's icons, drawn as inline SVG of our own on a 24-unit grid with the text colour:
// no icon depends on a font having the glyph.
const path = (d, extra = {}) => ['path', { d, ...extra }]
const circle = (cx, cy, r, extra = {}) => ['circle', { cx, cy, r, ...extra }]
const rect = (x, y, width, height, rx, extra = {}) => ['rect', { x, y, width, height, rx, ...extra }]
const filled = { fill: 'currentColor', stroke: 'none' }

export const icons = {
  monitor: [rect(3, 4, 18, 12, 2), path('M8 20h8M12 16v4')],
  mic: [rect(9, 3, 6, 11, 3), path('M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21')],
  micOff: [rect(9, 3, 6, 11, 3), path('M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M4 4l16 16')],
  sparkles: [
    path('M10 3l1.8 4.7L16.5 9.5l-4.7 1.8L10 16l-1.8-4.7L3.5 9.5l4.7-1.8z'),
    path('M18 14l.9 2.1 2.1.9-2.1.9L18 20l-.9-2.1-2.1-.9 2.1-.9z'),
  ],
  plus: [path('M12 5v14M5 12h14')],
  frame: [rect(3, 5, 18, 14, 2, { 'stroke-dasharray': '3 2.5' }), circle(12, 12, 2, filled)],
  wand: [path('M4 20L15 9M13 7l4 4'), path('M18 3v3M16.5 4.5h3M20 9v2M19 10h2M9 3v2M8 4h2')],
  beetle: [
    path('M8 9a4 4 0 0 1 8 0'),
    rect(7, 9, 10, 11, 5),
    path('M12 9v11M7 13H3M21 13h-4M7.5 17.5L4 20M16.5 17.5L20 20M8 10L5 7M16 10l3-3'),
  ],
  chat: [
    path('M4 5h11a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H9l-4 3v-3H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z'),
    path('M19 9h1a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1h-1v3l-4-3h-4'),
  ],
  stop: [rect(6, 6, 12, 12, 2, filled)],
  record: [circle(12, 12, 8), circle(12, 12, 3.5, filled)],
  gear: [
    circle(12, 12, 3),
    path(
      'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
    ),
  ],
  power: [path('M12 3v9'), path('M6.3 6.3a8 8 0 1 0 11.4 0')],
  chevron: [path('M6 9l6 6 6-6')],
  help: [circle(12, 12, 9), path('M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7'), circle(12, 17, 0.6, filled)],
  bin: [path('M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3')],
  warning: [path('M12 3L2 21h20z'), path('M12 10v5'), circle(12, 18, 0.6, filled)],
  grip: [path('M20 10L10 20M20 15l-5 5M20 5L5 20', { 'stroke-width': 1.6 })],
}
