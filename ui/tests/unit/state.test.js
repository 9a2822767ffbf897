import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { charCount, collapseWhiteSpace, createUiState, cutChars, failureText, formatBalance, formatClock, formatPassEnd, loadPrefs, localizeCode, markControls, readAnswerSize, readDisplayIndex, isBlank, savePrefField, savePrefs, setLocale, showControls, sliceChars, t, textsEn, textsRu, trim } from '../../src/state/index.js'
import { storedLocale } from '../../src/state/i18n.js'

beforeEach(() => localStorage.clear())
afterEach(() => setLocale('ru'))

describe('stored preferences', () => {
  const defaults = { theme: 'dark', audioSource: 'Both', interviewLanguage: 'Русский', stealthMode: true, solveMode: 'auto' }

  it.each([
    ['nothing stored', null, defaults],
    ['a stored false stays false', '{"stealthMode":false}', { ...defaults, stealthMode: false }],
    ['text that is not JSON', '{theme:', defaults],
    ['JSON that is not an object', '[1,2]', defaults],
    ['null fields take defaults', '{"theme":null,"audioSource":"Microphone"}', { ...defaults, audioSource: 'Microphone' }],
    [
      'every field stored',
      '{"theme":"light","audioSource":"System audio","interviewLanguage":"English","stealthMode":false,"solveMode":"fix"}',
      { theme: 'light', audioSource: 'System audio', interviewLanguage: 'English', stealthMode: false, solveMode: 'fix' },
    ],
  ])('%s', (_, stored, expected) => {
    if (stored != null) localStorage.setItem('kw-settings', stored)
    const s = createUiState()
    expect({
      theme: s.theme,
      audioSource: s.audioSource,
      interviewLanguage: s.interviewLanguage,
      stealthMode: s.stealthMode,
      solveMode: s.solveMode,
    }).toEqual(expected)
    expect(s.view).toBe('loading')
    expect(s.statusMessage).toBe('status.pressStart')
  })

  it('loadPrefs returns the parsed record unvalidated, or an empty one', () => {
    localStorage.setItem('kw-settings', '{"theme":42}')
    expect(loadPrefs()).toEqual({ theme: 42 })
    localStorage.setItem('kw-settings', '"dark"')
    expect(loadPrefs()).toEqual({})
  })

  it('savePrefs writes the keys in their fixed order', () => {
    savePrefs({ solveMode: 'auto', stealthMode: true, theme: 'dark', interviewLanguage: 'English', audioSource: 'Both' })
    expect(localStorage.getItem('kw-settings')).toBe(
      '{"theme":"dark","audioSource":"Both","interviewLanguage":"English","stealthMode":true,"solveMode":"auto"}',
    )
  })

  it('a page writing one field keeps the newer choices of the other page', () => {
    const overlay = createUiState()
    const settings = createUiState()
    settings.audioSource = 'Microphone'
    savePrefField('audioSource', 'Microphone', settings)
    overlay.solveMode = 'trace'
    savePrefField('solveMode', 'trace', overlay)
    expect(JSON.parse(localStorage.getItem('kw-settings'))).toEqual({
      theme: 'dark',
      audioSource: 'Microphone',
      interviewLanguage: 'Русский',
      stealthMode: true,
      solveMode: 'trace',
    })
  })
})

describe('other stored values', () => {
  it.each([
    [null, 1],
    ['', 1],
    ['2', 2],
    ['0', 1],
    ['-3', 1],
    ['1.5', 1],
    ['abc', 1],
    ['Infinity', 1],
  ])('display index %o counts as %i', (stored, expected) => {
    if (stored != null) localStorage.setItem('kw-screenshot-display', stored)
    expect(readDisplayIndex()).toBe(expected)
  })

  it.each([
    [null, { w: 980, h: 520 }],
    ['{"w":700,"h":400}', { w: 700, h: 400 }],
    ['{"w":"700","h":400}', { w: 980, h: 520 }],
    ['{"w":700}', { w: 980, h: 520 }],
    ['not json', { w: 980, h: 520 }],
  ])('answer size %o', (stored, expected) => {
    if (stored != null) localStorage.setItem('kw-answer-size', stored)
    expect(readAnswerSize()).toEqual(expected)
  })

  it.each([
    [null, 'ru'],
    ['en', 'en'],
    ['ru', 'ru'],
    ['EN', 'ru'],
    ['de', 'ru'],
  ])('stored locale %o gives %s', (stored, expected) => {
    if (stored != null) localStorage.setItem('ui-locale', stored)
    expect(storedLocale()).toBe(expected)
  })

  // A store that went back to its defaults says so once per key, not at every read.
  it.each([
    ['kw-settings', '{theme:', 'kw-settings is not JSON', (s) => [s.createUiState(), s.loadPrefs(), s.savePrefField('theme', 'light', s.prefDefaults())]],
    ['kw-settings', '[1,2]', 'kw-settings is not a record', (s) => [s.createUiState(), s.loadPrefs()]],
    ['kw-answer-size', '{"w":"700","h":400}', 'kw-answer-size is not a size', (s) => [s.readAnswerSize(), s.readAnswerSize()]],
    ['kw-screenshot-display', 'abc', 'kw-screenshot-display is not a display number', (s) => [s.readDisplayIndex(), s.readDisplayIndex()]],
    ['ui-locale', 'de', 'ui-locale is neither "en" nor "ru"', (s) => [s.storedLocale(), s.storedLocale()]],
  ])('unreadable %s is logged once', async (key, stored, said, read) => {
    localStorage.setItem(key, stored)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    try {
      vi.resetModules()
      const s = { ...(await import('../../src/state/index.js')), ...(await import('../../src/state/i18n.js')) }
      read(s)
      read(s)
      expect(warn.mock.calls).toEqual([[`local storage: ${said}; the defaults are used`]])
    } finally {
      warn.mockRestore()
    }
  })

  it('a store that cannot be read is logged once and behaves as empty', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const getItem = vi.spyOn(localStorage, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    try {
      vi.resetModules()
      const s = await import('../../src/state/index.js')
      expect(s.loadPrefs()).toEqual({})
      expect(s.loadPrefs()).toEqual({})
      expect(warn.mock.calls.map(([line]) => line).sort()).toEqual([
        'local storage: kw-settings cannot be read (SecurityError); the defaults are used',
        'local storage: ui-locale cannot be read (SecurityError); the defaults are used',
      ])
    } finally {
      getItem.mockRestore()
      warn.mockRestore()
    }
  })

  it('setLocale stores the choice', () => {
    setLocale('en')
    expect(localStorage.getItem('ui-locale')).toBe('en')
  })
})

describe('texts', () => {
  it('both tables hold the same keys in the same order', () => {
    expect(Object.keys(textsRu)).toEqual(Object.keys(textsEn))
    for (const [key, text] of Object.entries(textsRu)) expect(text, key).not.toBe('')
  })

  it.each([
    ['answer.streaming', 'streaming', 'печатаю'],
    ['answer.showMore', 'Show more', 'Показать подробнее'],
    ['answer.screenshotsAlt', 'Captured screens — solving…', 'Снимки экрана — решаю…'],
    ['answer.moreBadge', 'More', 'Подробнее'],
    ['status.shotUnchanged', "The screen hasn't changed — scroll first", 'Экран не изменился — сначала прокрутите'],
  ])('%s reads %o / %o', (key, en, ru) => {
    expect([textsEn[key], textsRu[key]]).toEqual([en, ru])
  })

  it('t falls back to English, then to the key', () => {
    setLocale('en')
    expect(t('status.ready')).toBe('Ready')
    setLocale('ru')
    expect(t('status.ready')).toBe('Готов')
    expect(t('no.such.key')).toBe('no.such.key')
    expect(t('A finished text')).toBe('A finished text')
  })

  it.each([
    ['en', '#network', 'Couldn’t reach the server. Try again.'],
    ['ru', '#network', 'Не удалось связаться с сервером. Попробуйте ещё раз.'],
    ['en', '#active-elsewhere', '#active-elsewhere'],
    ['en', '#unknown-code', '#unknown-code'],
    ['en', 'network: connection refused', 'network: connection refused'],
    ['en', 'auth-wrong', 'auth-wrong'],
  ])('localizeCode in %s: %s', (loc, code, expected) => {
    setLocale(loc)
    expect(localizeCode(code)).toBe(expected)
  })
})

describe('formatters', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3725, '62:05'],
  ])('formatClock(%i) = %s', (s, text) => expect(formatClock(s)).toBe(text))

  it.each([
    [0, '0 m'],
    [59, '0 m'],
    [61, '1 m'],
    [3660, '1 h 1 m'],
    [7200, '2 h 0 m'],
  ])('formatBalance(%i) = %s', (s, text) => expect(formatBalance(s)).toBe(text))

  it('formatPassEnd gives Moscow time whatever the computer’s zone', () => {
    const ms = Date.UTC(2025, 0, 15, 12, 30)
    const saved = process.env.TZ
    try {
      process.env.TZ = 'America/New_York'
      const west = formatPassEnd(ms)
      process.env.TZ = 'Asia/Tokyo'
      const east = formatPassEnd(ms)
      expect(west).toBe(east)
      expect(west).toMatch(/2025, 15:30 МСК$/)
      // Just before midnight UTC is already the next day in Moscow.
      expect(formatPassEnd(Date.UTC(2025, 0, 15, 22, 5))).toMatch(/16.*2025, 01:05 МСК$/)
    } finally {
      process.env.TZ = saved
    }
  })
})

describe('characters', () => {
  // White_Space from both ends: U+0085 and the separators count, U+FEFF does not.
  it.each([
    ['', ''],
    ['  a b  ', 'a b'],
    ['\t\n\v\f\r a \r\n', 'a'],
    ['\u0085x\u0085', 'x'],
    ['\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000', 'x'],
    ['\ufeffx\ufeff', '\ufeffx\ufeff'],
    ['\u200bx', '\u200bx'],
    ['   ', ''],
    ['😀 ', '😀'],
  ])('trim(%j) is %j', (text, trimmed) => {
    expect(trim(text)).toBe(trimmed)
    expect(isBlank(text)).toBe(trimmed === '')
  })

  it('collapses runs of white space to one blank and counts characters, not UTF-16 units', () => {
    expect(collapseWhiteSpace('  a \n\u0085 b\t\tc  ')).toBe('a b c')
    expect(charCount('a😀b')).toBe(3)
    expect(sliceChars('a😀b', 1, 2)).toBe('😀')
  })

  // An astral character is one character: the cut never splits its surrogate pair.
  it.each([
    ['', 3, ''],
    ['abc', 3, 'abc'],
    ['abcd', 3, 'abc…'],
    ['😀😀😀', 3, '😀😀😀'],
    ['😀😀😀😀', 3, '😀😀😀…'],
    ['a😀bc', 2, 'a😀…'],
  ])('cutChars(%j, %i) is %j', (text, max, cut) => {
    expect(cutChars(text, max)).toBe(cut)
  })
})

describe('control characters', () => {
  // What would act instead of show is named; tab and line feed lay the text out.
  it.each([
    ['plain', 'no controls', [['no controls', false]]],
    ['a bell', 'ding\u0007!', [['ding', false], ['U+0007', true], ['!', false]]],
    ['a direction override', '\u202Eerror', [['U+202E', true], ['error', false]]],
    ['isolates and marks', '\u2066a\u2069\u200f\u061c', [['U+2066', true], ['a', false], ['U+2069', true], ['U+200F', true], ['U+061C', true]]],
    ['C1, DEL, escape and a carriage return', '\u0085\u007f\u001b\r', [['U+0085', true], ['U+007F', true], ['U+001B', true], ['U+000D', true]]],
    ['tab and line feed stay', 'a\tb\nc', [['a\tb\nc', false]]],
  ])('%s', (_, text, parts) => {
    expect(markControls(text)).toEqual(parts.map(([t, mark]) => ({ text: t, mark })))
    expect(showControls(text)).toBe(parts.map(([t]) => t).join(''))
  })
})

describe('failure texts', () => {
  it.each([
    ['network: error sending request for url (x): timed out', 'Couldn’t reach the server. Try again.', 'Не удалось связаться с сервером. Попробуйте ещё раз.'],
    ['bad response: error decoding response body', 'Couldn’t read the server’s reply. Try again.', 'Не удалось прочитать ответ сервера. Попробуйте ещё раз.'],
    ['#auth-wrong', 'Wrong email or password. Try again or reset it.', 'Неверный email или пароль. Попробуйте ещё раз или сбросьте его.'],
    ['POST /auth/refresh → 503 Service Unavailable', 'The service is unavailable right now. Try again shortly.', 'Сервис сейчас недоступен. Попробуйте чуть позже.'],
    ['GET /me → 500 Internal Server Error', 'The service is unavailable right now. Try again shortly.', 'Сервис сейчас недоступен. Попробуйте чуть позже.'],
    ['POST /auth/refresh → 429 Too Many Requests', 'The service is unavailable right now. Try again shortly.', 'Сервис сейчас недоступен. Попробуйте чуть позже.'],
    ['GET /me/profile → 404 Not Found', 'GET /me/profile → 404 Not Found', 'GET /me/profile → 404 Not Found'],
    ['Service says 503', 'Service says 503', 'Service says 503'],
    ['#answer-cut', 'The answer was cut off — ask again.', 'Ответ оборвался — спросите ещё раз.'],
    [undefined, 'Couldn’t reach the server. Try again.', 'Не удалось связаться с сервером. Попробуйте ещё раз.'],
  ])('%s', (failure, en, ru) => {
    setLocale('en')
    expect(failureText(failure)).toBe(en)
    setLocale('ru')
    expect(failureText(failure)).toBe(ru)
  })
})
