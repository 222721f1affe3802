// Glyphs of the icon component: 24-unit line drawings, one list of path data per name. They are
// drawn here rather than taken from a font so that they look the same wherever the page runs.

const circle = (cx: number, cy: number, r: number) =>
  `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`

function gear(): string {
  // Eight teeth around a ring of radius 7.2, teeth reaching 9.6.
  const points: string[] = []
  const teeth = 8
  for (let i = 0; i < teeth; i++) {
    const a = (i / teeth) * Math.PI * 2
    const step = Math.PI / teeth
    const at = (angle: number, r: number) =>
      `${(12 + r * Math.cos(angle)).toFixed(2)} ${(12 + r * Math.sin(angle)).toFixed(2)}`
    points.push(at(a - step * 0.55, 7.2), at(a - step * 0.32, 9.6), at(a + step * 0.32, 9.6), at(a + step * 0.55, 7.2))
  }
  return `M${points.join('L')}Z`
}

const SPEAKER = 'M4 9.5h3.5L12 5.5v13l-4.5-4H4z'

export const ICON_PATHS: Readonly<Record<string, readonly string[]>> = {
  compass: [circle(12, 12, 9), 'M15.6 8.4l-2.2 5-5 2.2 2.2-5z'],
  sparkles: [
    'M11 3.5l1.7 4.8 4.8 1.7-4.8 1.7L11 16.5l-1.7-4.8L4.5 10l4.8-1.7z',
    'M18.5 14.5v5M16 17h5',
    'M5 16.5v3M3.5 18h3',
  ],
  trophy: [
    'M8 4h8v5.5a4 4 0 0 1-8 0z',
    'M8 6H5.5a2.5 2.5 0 0 0 2.6 4.4',
    'M16 6h2.5a2.5 2.5 0 0 1-2.6 4.4',
    'M12 13.5v3.5',
    'M8.5 20.5h7M9.5 17h5l.5 3.5h-6z',
  ],
  vinyl: [circle(12, 12, 9), circle(12, 12, 3), 'M12 12h.01', 'M7.5 9a5.5 5.5 0 0 1 3-2.8'],
  clock: [circle(12, 12, 9), 'M12 7v5l3.2 2'],
  radio: ['M4 9h16v11H4z', 'M7 9l10-5', circle(9, 14.5, 2.5), 'M15 13h2M15 16h2'],
  search: [circle(10.8, 10.8, 6.3), 'M20 20l-4.7-4.7'],
  settings: [gear(), circle(12, 12, 3)],
  user: [circle(12, 8, 4), 'M4.5 20.5a7.5 7.5 0 0 1 15 0'],
  crown: ['M3.5 8l4.5 4.5L12 5l4 7.5L20.5 8l-1.8 10H5.3z', 'M5.5 20.5h13'],
  play: ['M7.5 4.8v14.4a1 1 0 0 0 1.5.86l11.6-7.2a1 1 0 0 0 0-1.72L9 3.94a1 1 0 0 0-1.5.86z'],
  pause: ['M6.5 4.5h3.5v15H6.5z', 'M14 4.5h3.5v15H14z'],
  'skip-back': ['M18.5 5.5v13L9 12z', 'M5.5 5v14'],
  'skip-forward': ['M5.5 5.5v13L15 12z', 'M18.5 5v14'],
  heart: ['M12 20s-7.5-4.6-9-9.5A4.8 4.8 0 0 1 12 7a4.8 4.8 0 0 1 9 3.5C19.5 15.4 12 20 12 20z'],
  'heart-filled': [
    'M12 20s-7.5-4.6-9-9.5A4.8 4.8 0 0 1 12 7a4.8 4.8 0 0 1 9 3.5C19.5 15.4 12 20 12 20z',
  ],
  volume: [SPEAKER, 'M15.5 9a4.2 4.2 0 0 1 0 6', 'M18.3 6.2a8.2 8.2 0 0 1 0 11.6'],
  'volume-low': [SPEAKER, 'M15.5 9a4.2 4.2 0 0 1 0 6'],
  'volume-off': [SPEAKER, 'M16 9.5l5 5M21 9.5l-5 5'],
  playlist: ['M4 6h16M4 11h16M4 16h8', 'M15.5 14.5v6l5-3z'],
  music: ['M9 17.5V5.5l11-2v12', circle(6.5, 17.5, 2.5), circle(17.5, 15.5, 2.5)],
  disc: [circle(12, 12, 9), circle(12, 12, 2.5), 'M12 6.5a5.5 5.5 0 0 1 5.5 5.5'],
  trash: ['M4 7h16', 'M9 7V4.5h6V7', 'M6 7l1 13h10l1-13', 'M10 11v5.5M14 11v5.5'],
  plus: ['M12 5v14M5 12h14'],
  minimize: ['M5.5 12h13'],
  maximize: ['M6.5 6.5h11v11h-11z'],
  close: ['M6.5 6.5l11 11M17.5 6.5l-11 11'],
  sun: [
    circle(12, 12, 4),
    'M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2',
    'M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4',
  ],
  moon: ['M20 14.6A8.2 8.2 0 0 1 9.4 4a8.2 8.2 0 1 0 10.6 10.6z'],
  folder: ['M3.5 6.5a1.5 1.5 0 0 1 1.5-1.5h4l2 2.2h8a1.5 1.5 0 0 1 1.5 1.5v8.8a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5z'],
  refresh: ['M19.5 12a7.5 7.5 0 1 1-2.2-5.3', 'M19.5 4.5v4.2h-4.2'],
  'chevron-left': ['M14.5 6l-6 6 6 6'],
  'chevron-right': ['M9.5 6l6 6-6 6'],
  'chevron-up': ['M6 14.5l6-6 6 6'],
  'chevron-down': ['M6 9.5l6 6 6-6'],
  'arrow-up': ['M12 19V5.5', 'M6 11.5l6-6 6 6'],
  'arrow-down': ['M12 5v13.5', 'M6 12.5l6 6 6-6'],
  'shield-check': ['M12 3l7.5 3v5.8c0 4.4-3.2 8-7.5 9.2-4.3-1.2-7.5-4.8-7.5-9.2V6z', 'M8.6 12.2l2.4 2.4 4.4-4.6'],
  logout: ['M14.5 4.5h3a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2h-3', 'M9.5 8l-4 4 4 4', 'M5.5 12h10'],
  speaker: ['M6.5 3.5h11v17h-11z', circle(12, 14.5, 3.2), circle(12, 7.6, 1)],
  keyboard: ['M3 6.5h18v11H3z', 'M7 10h.01M10.3 10h.01M13.7 10h.01M17 10h.01', 'M7.5 14h9'],
  // The play modes, the window and quitting, also drawn by the host's tray menu.
  'open-window': ['M4 5.5h16v13H4z', 'M4 9h16', 'M12 15.5l3.5-3.5M12.5 12h3v3'],
  'list-order': ['M4 6h11M4 11h11M4 16h7', 'M18 7v11', 'M15.5 15.5l2.5 2.5 2.5-2.5'],
  repeat: ['M4.5 11V9.5a2.5 2.5 0 0 1 2.5-2.5h12', 'M16.5 4.5L19 7l-2.5 2.5', 'M19.5 13v1.5a2.5 2.5 0 0 1-2.5 2.5H5', 'M7.5 19.5L5 17l2.5-2.5'],
  'repeat-one': ['M4.5 11V9.5a2.5 2.5 0 0 1 2.5-2.5h12', 'M16.5 4.5L19 7l-2.5 2.5', 'M19.5 13v1.5a2.5 2.5 0 0 1-2.5 2.5H5', 'M7.5 19.5L5 17l2.5-2.5', 'M11.2 11l1.3-.8v4.3'],
  shuffle: ['M4 7h3.5c4.5 0 4.5 10 9 10H20', 'M4 17h3.5c1.6 0 2.6-1.3 3.4-3M13.1 10c.8-1.7 1.8-3 3.4-3H20', 'M17.5 4.5L20 7l-2.5 2.5', 'M17.5 14.5L20 17l-2.5 2.5'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  power: ['M12 3.5v8', 'M7.2 6.6a7.5 7.5 0 1 0 9.6 0'],
}

/** Glyphs drawn as solid shapes rather than lines. */
export const FILLED_ICONS: ReadonlySet<string> = new Set(['play', 'pause', 'heart-filled'])

/** What an unknown name draws: a circle of radius 8 at the centre. */
export const UNKNOWN_ICON: readonly string[] = [circle(12, 12, 8)]

export const ICON_NAMES = Object.keys(ICON_PATHS)

export function iconPaths(name: string): readonly string[] {
  return Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : UNKNOWN_ICON
}
