// What depends on the platform the web view runs on: hotkey captions, the settings hotkey
// list and the privacy-settings address.

export const isMac = /Macintosh|Mac OS X/.test(globalThis.navigator?.userAgent ?? '')

const windowsCaptions = {
  aiAnswer: 'Ctrl+Alt+2',
  analyzeScreen: 'Ctrl+Alt+1',
  addScreen: 'Ctrl+Alt+3',
  taskMode: 'Ctrl+Alt+M',
  settings: 'Ctrl+,',
  quit: 'Ctrl+Q',
  explain: 'Ctrl+Alt+E',
  explainKeys: ['Ctrl', 'Alt', 'E'],
  nav: {
    up: ['Ctrl', 'Alt', '⇧', 'PgUp'],
    down: ['Ctrl', 'Alt', '⇧', 'PgDn'],
    prev: ['Ctrl', 'Alt', '⇧', '['],
    next: ['Ctrl', 'Alt', '⇧', ']'],
  },
}

const macCaptions = {
  aiAnswer: '⌘⇧2',
  analyzeScreen: '⌘⇧1',
  addScreen: '⌘⇧A',
  taskMode: '⌘⇧M',
  settings: '⌘,',
  quit: '⌘Q',
  explain: '⌘⇧E',
  explainKeys: ['⌘', '⇧', 'E'],
  nav: {
    up: ['⌘', '⇧', '↑'],
    down: ['⌘', '⇧', '↓'],
    prev: ['⌘', '⇧', '←'],
    next: ['⌘', '⇧', '→'],
  },
}

export const hotkeyCaptions = isMac ? macCaptions : windowsCaptions

const windowsHotkeys = [
  ['Start / stop listening', 'Ctrl Alt L'],
  ['Answer last question', 'Ctrl Alt 2'],
  ['Solve from screenshot', 'Ctrl Alt 1'],
  ['Add a screen to the task', 'Ctrl Alt 3'],
  ['Switch task mode', 'Ctrl Alt M'],
  ['Cancel answer', 'esc'],
  ['Show / hide overlay', 'Ctrl Alt \\'],
  ['Snap to edge', 'Ctrl Alt ⇧ ← ↑ ↓ →'],
  ['Center overlay', 'Ctrl Alt ⇧ C'],
  ['Scroll answer', 'Ctrl Alt ⇧ PgUp PgDn'],
  ['Prev / next answer', 'Ctrl Alt ⇧ [ ]'],
  ['Explain selection', 'Ctrl Alt E'],
  ['Settings', 'Ctrl ,'],
]

const macHotkeys = [
  ['Start / stop listening', '⌘ L'],
  ['Answer last question', '⌘ ⇧ 2'],
  ['Solve from screenshot', '⌘ ⇧ 1'],
  ['Add a screen to the task', '⌘ ⇧ A'],
  ['Switch task mode', '⌘ ⇧ M'],
  ['Cancel answer', 'esc'],
  ['Show / hide overlay', '⌘ \\'],
  ['Move overlay', '⌃ ⌥ ← ↑ ↓ →'],
  ['Snap to edge', '⌃ ⌥ ⌘ ← ↑ ↓ →'],
  ['Center overlay', '⌃ ⌥ ⌘ C'],
  ['Scroll answer', '⌘ ⇧ ↑ ↓'],
  ['Prev / next answer', '⌘ ⇧ ← →'],
  ['Explain selection', '⌘ ⇧ E'],
  ['Settings', '⌘ ,'],
]

export const settingsHotkeys = (isMac ? macHotkeys : windowsHotkeys).map(([label, keys]) => ({ label, keys }))

export function privacySettingsUrl(kind) {
  if (!isMac) return 'ms-settings:privacy-microphone'
  const section = kind === 'screen' ? 'Privacy_ScreenCapture' : 'Privacy_Microphone'
  return `x-apple.systempreferences:com.apple.preference.security?${section}`
}

// Task modes in the order the task-mode hotkey cycles through them.
export const taskModes = ['auto', 'solve', 'fix', 'trace', 'design'].map((key) => ({
  key,
  label: `mode.${key}`,
  short: `mode.${key}.short`,
  hint: `mode.${key}.hint`,
}))

export const taskModeKeys = taskModes.map((m) => m.key)

// The mode as the selector shows it: an unknown key shows as the first mode.
export function currentTaskMode(key) {
  return taskModes.find((m) => m.key === key) ?? taskModes[0]
}
