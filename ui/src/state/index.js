// The page's shared state and vocabulary.
export { storageKeys, readDisplayIndex, writeDisplayIndex, readAnswerSize, writeAnswerSize } from './storage.js'
export { loadPrefs, savePrefs, savePrefField, prefFields, prefDefaults } from './prefs.js'
export {
  isMac,
  hotkeyCaptions,
  settingsHotkeys,
  privacySettingsUrl,
  taskModes,
  taskModeKeys,
  currentTaskMode,
} from './platform.js'
export { createUiState, uiState, hasActivePass, hasAnswerContent, emptyTranscript, emptyAnswer, emptyProfile } from './uiState.js'
export { formatClock, formatBalance, formatPassEnd } from './format.js'
export { locale, setLocale, t, localizeCode, failureText, isLocale } from './i18n.js'
export { textsEn, textsRu, textTables } from './texts.js'
export { charCount, sliceChars, cutChars, isBlank, trim, collapseWhiteSpace, markControls, showControls } from './chars.js'
