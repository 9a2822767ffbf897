// The stored preferences under kw-settings. The overlay and the settings pages both write
// them, so each write reads the stored record first and replaces only the changed field:
// neither page can put back its outdated copy of a field the other page has since changed.
import { readJson, storageKeys, tellUnreadable, writeStored } from './storage.js'
import { isMac } from './platform.js'

export const prefFields = ['theme', 'audioSource', 'interviewLanguage', 'stealthMode', 'solveMode']

export function prefDefaults() {
  return {
    theme: isMac ? 'system' : 'dark',
    audioSource: 'Both',
    interviewLanguage: 'Русский',
    stealthMode: true,
    solveMode: 'auto',
  }
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

export function loadPrefs() {
  const v = readJson(storageKeys.settings)
  if (isRecord(v)) return v
  if (v !== undefined) tellUnreadable(storageKeys.settings, 'is not a record')
  return {}
}

export function savePrefs(record) {
  const ordered = {}
  for (const field of prefFields) if (field in record) ordered[field] = record[field]
  writeStored(storageKeys.settings, JSON.stringify(ordered))
}

// Stores one changed field. The other fields keep what is stored; a field never stored yet
// takes the writer's own value, so the record always holds all five.
export function savePrefField(field, value, own) {
  const record = {}
  for (const f of prefFields) record[f] = own[f]
  Object.assign(record, pickPrefs(loadPrefs()))
  record[field] = value
  savePrefs(record)
}

function pickPrefs(stored) {
  const picked = {}
  for (const f of prefFields) if (stored[f] != null) picked[f] = stored[f]
  return picked
}

// Each field takes the stored value when present and not null, else its default.
export function resolvePrefs(stored = loadPrefs()) {
  return { ...prefDefaults(), ...pickPrefs(stored) }
}
