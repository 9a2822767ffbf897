import { describe, expect, it } from 'vitest'
import { isOwnResize, keepToolbarPlace, logicalWidth, overlayHeight, placeUnder } from '../../src/controller/geometry.js'

describe('overlay height', () => {
  it.each([
    ['loading', { view: 'loading' }, 56],
    ['login form', { view: 'login', login: 400.2 }, 413],
    ['login form missing', { view: 'login', login: null }, null],
    ['toolbar alone', { view: 'overlay', top: 44, content: 0 }, 56],
    ['toolbar and content', { view: 'overlay', top: 96.5, content: 300.1 }, 6 + 97 + 8 + 301 + 6],
    ['an open menu below the content', { view: 'overlay', top: 44, content: 0, menuBottom: 250.4 }, 257],
    ['a menu inside the content', { view: 'settings', top: 44, content: 300, menuBottom: 100 }, 364],
    ['top column missing', { view: 'overlay', top: null }, null],
  ])('%s', (_, measures, height) => expect(overlayHeight(measures)).toBe(height))
})

describe('placement under the overlay', () => {
  const monitor = (y, height, scaleFactor = 1) => ({
    name: 'm',
    position: { x: 0, y },
    size: { width: 1920 * scaleFactor, height },
    workArea: { position: { x: 0, y }, size: { width: 1920, height } },
    scaleFactor,
  })

  it.each([
    ['below the top column', { x: 60, y: 60, scale: 1 }, monitor(0, 1080), 44, 520, { x: 60, y: 112 }],
    ['physical pixels at scale 2', { x: 120, y: 120, scale: 2 }, monitor(0, 2160, 2), 44, 520, { x: 60, y: 112 }],
    ['above, when it would pass the bottom', { x: 60, y: 700, scale: 1 }, monitor(0, 1080), 44, 520, { x: 60, y: 172 }],
    ['pinned above the bottom when above does not fit', { x: 60, y: 400, scale: 1 }, monitor(0, 1080), 44, 700, { x: 60, y: 368 }],
    ['at the top margin when taller than the monitor', { x: 60, y: 400, scale: 1 }, monitor(0, 1080), 44, 1200, { x: 60, y: 12 }],
    ['a monitor that starts lower', { x: 0, y: 1700, scale: 1 }, monitor(1080, 1080), 44, 520, { x: 0, y: 1172 }],
    ['without a monitor', { x: 60, y: 900, scale: 1 }, null, 44, 520, { x: 60, y: 952 }],
    ['top column not measured', { x: 10.4, y: 10, scale: 1 }, null, null, 520, { x: 10, y: 62 }],
  ])('%s', (_, overlay, mon, top, height, at) => expect(placeUnder({ overlay, monitor: mon, top, height })).toEqual(at))
})

describe('the overlay moved to keep its toolbar on screen', () => {
  const monitor = (areaY, scaleFactor = 1) => ({
    name: 'm',
    position: { x: 0, y: 0 },
    size: { width: 1920 * scaleFactor, height: 1080 * scaleFactor },
    workArea: { position: { x: 0, y: areaY * scaleFactor }, size: { width: 1920, height: 1000 } },
    scaleFactor,
  })

  it.each([
    ['up by what grew above', { x: 60, y: 200, scale: 1 }, monitor(0), 66, { x: 60, y: 134 }],
    ['down by what went above', { x: 60, y: 134, scale: 1 }, monitor(0), -66, { x: 60, y: 200 }],
    ['up to the work area only', { x: 60, y: 12, scale: 1 }, monitor(0), 66, { x: 60, y: 0 }],
    ['up to a work area under a panel', { x: 60, y: 50, scale: 1 }, monitor(30), 66, { x: 60, y: 30 }],
    ['not up at all when already above the work area', { x: 60, y: -10, scale: 1 }, monitor(0), 66, { x: 60, y: -10 }],
    ['physical pixels at scale 2', { x: 120, y: 400, scale: 2 }, monitor(0, 2), 66, { x: 60, y: 134 }],
    ['a monitor without a work area', { x: 60, y: 12, scale: 1 }, { ...monitor(0), workArea: null }, 66, { x: 60, y: 0 }],
    ['without a monitor', { x: 60, y: 12, scale: 1 }, null, 66, { x: 60, y: -54 }],
  ])('%s', (_, overlay, mon, shift, at) => expect(keepToolbarPlace({ overlay, monitor: mon, shift })).toEqual(at))
})

describe('answer window sizes', () => {
  it.each([
    [1960, 2, 980],
    [1001, 1, 1001],
    [0, 1, 980],
    [-5, 1, 980],
    [1000, 0, 980],
  ])('overlay width %i at scale %i reads %i', (w, scale, expected) => expect(logicalWidth(w, scale)).toBe(expected))

  it.each([
    [{ w: 980, h: 520 }, true],
    [{ w: 982, h: 518 }, true],
    [{ w: 983, h: 520 }, false],
    [{ w: 980, h: 517 }, false],
  ])('%o is the page’s own resize: %s', (size, own) => expect(isOwnResize(size, { w: 980, h: 520 })).toBe(own))
})
