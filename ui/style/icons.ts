// Outline drawings on a 24-unit grid, stroked in the current text colour.
// Each is a list of SVG shapes given as data, so no markup is ever parsed.

export type Shape =
  | ['path', { d: string }]
  | ['circle', { cx: number; cy: number; r: number }]
  | ['rect', { x: number; y: number; width: number; height: number; rx?: number }]

export const icons = {
  'sign-out': [
    ['path', { d: 'M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4' }],
    ['path', { d: 'M9 12h11' }],
    ['path', { d: 'M16 8l4 4-4 4' }],
  ],
  'shield-alert': [
    ['path', { d: 'M12 3l7.5 3v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z' }],
    ['path', { d: 'M12 8v4.5' }],
    ['path', { d: 'M12 16h.01' }],
  ],
  'shield-check': [
    ['path', { d: 'M12 3l7.5 3v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z' }],
    ['path', { d: 'M8.5 12l2.5 2.5 4.5-5' }],
  ],
  copy: [
    ['rect', { x: 8.5, y: 8.5, width: 12, height: 12, rx: 2 }],
    ['path', { d: 'M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3' }],
  ],
  clipboard: [
    ['rect', { x: 5, y: 4.5, width: 14, height: 16.5, rx: 2 }],
    ['rect', { x: 9, y: 3, width: 6, height: 3.5, rx: 1 }],
    ['path', { d: 'M9 11h6M9 15h4' }],
  ],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7.5' }]],
  clock: [
    ['circle', { cx: 12, cy: 12, r: 8.5 }],
    ['path', { d: 'M12 7.5V12l3 2' }],
  ],
  'check-double': [['path', { d: 'M2.5 12.5l4.5 4.5L16 7.5M11.5 16l1 1L21.5 7.5' }]],
  'chevron-left': [['path', { d: 'M15 5l-7 7 7 7' }]],
  'chevron-up': [['path', { d: 'M5 15l7-7 7 7' }]],
  'chevron-down': [['path', { d: 'M5 9l7 7 7-7' }]],
  chats: [
    ['path', { d: 'M3.5 5.5a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2H9l-3.5 3v-3h0a2 2 0 0 1-2-2z' }],
    ['path', { d: 'M16.5 8.5h2a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2v2.5L15 18.5h-4a2 2 0 0 1-2-2' }],
  ],
  qr: [
    ['rect', { x: 3.5, y: 3.5, width: 6.5, height: 6.5, rx: 1 }],
    ['rect', { x: 14, y: 3.5, width: 6.5, height: 6.5, rx: 1 }],
    ['rect', { x: 3.5, y: 14, width: 6.5, height: 6.5, rx: 1 }],
    ['path', { d: 'M14 14h2.5v2.5H14zM18 18h2.5v2.5H18zM14 20.5h1M20.5 14v1.5M6.75 6.75h.01M17.25 6.75h.01M6.75 17.25h.01' }],
  ],
  import: [
    ['path', { d: 'M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z' }],
    ['path', { d: 'M14 3v5h5' }],
    ['path', { d: 'M12 11v6M9 14.5l3 3 3-3' }],
  ],
  'plus-circle': [
    ['circle', { cx: 12, cy: 12, r: 8.5 }],
    ['path', { d: 'M12 8v8M8 12h8' }],
  ],
  edit: [
    ['path', { d: 'M11 4.5H6a2 2 0 0 0-2 2V18a2 2 0 0 0 2 2h11.5a2 2 0 0 0 2-2v-5' }],
    ['path', { d: 'M17.5 3.5a2.1 2.1 0 0 1 3 3L12 15l-4 1 1-4z' }],
  ],
  send: [
    ['path', { d: 'M21 3L10.5 13.5' }],
    ['path', { d: 'M21 3l-6.5 18-4-7.5L3 9.5z' }],
  ],
  trash: [
    ['path', { d: 'M4 7h16' }],
    ['path', { d: 'M9.5 7V4.5h5V7' }],
    ['path', { d: 'M6 7l1 13h10l1-13' }],
    ['path', { d: 'M10 11v5.5M14 11v5.5' }],
  ],
  gear: [
    ['circle', { cx: 12, cy: 12, r: 3 }],
    [
      'path',
      {
        d: 'M12 2.5l1.6 2.4 2.8-.7.7 2.8 2.4 1.6-1.3 2.4 1.3 2.4-2.4 1.6-.7 2.8-2.8-.7L12 21.5l-1.6-2.4-2.8.7-.7-2.8L4.5 15.4 5.8 13 4.5 10.6 6.9 9l.7-2.8 2.8.7z',
      },
    ],
  ],
  plus: [['path', { d: 'M12 5v14M5 12h14' }]],
  refresh: [
    ['path', { d: 'M20 11a8 8 0 0 0-14.3-4.5L4 8.5' }],
    ['path', { d: 'M4 4v4.5h4.5' }],
    ['path', { d: 'M4 13a8 8 0 0 0 14.3 4.5L20 15.5' }],
    ['path', { d: 'M20 20v-4.5h-4.5' }],
  ],
  warning: [
    ['path', { d: 'M10.3 4.2a2 2 0 0 1 3.4 0l7.6 13.3a2 2 0 0 1-1.7 3H4.4a2 2 0 0 1-1.7-3z' }],
    ['path', { d: 'M12 9.5v4M12 17h.01' }],
  ],
} satisfies Record<string, Shape[]>

export type IconName = keyof typeof icons
