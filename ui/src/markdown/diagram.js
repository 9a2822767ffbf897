// A diagram drawn by the service is shown as an image of its SVG, never as markup in the
// page: as an image it runs no script, loads nothing and cannot restyle the page.
const prefix = 'data:image/svg+xml;base64,'

// Standard base64 of the text's UTF-8 bytes (btoa alone takes only Latin-1 text).
function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step))
  return btoa(binary)
}

export const svgDataUrl = (svg) => prefix + base64Utf8(svg)

const dataUrl = /^data:image\/svg\+xml;base64,[A-Za-z0-9+/]*={0,2}$/

export const isDiagramImage = (src) => typeof src === 'string' && dataUrl.test(src)

// Where the drawing's root element begins: the first start tag after the XML declaration,
// comments and a doctype.
function rootTagAt(svg) {
  let at = svg.indexOf('<')
  while (at >= 0) {
    let end
    if (svg.startsWith('<!--', at)) end = svg.indexOf('-->', at + 4)
    else if (svg[at + 1] === '?' || svg[at + 1] === '!') end = svg.indexOf('>', at)
    else return at
    if (end < 0) return -1
    at = svg.indexOf('<', end + 1)
  }
  return -1
}

const tagName = /<[^\s/>]*/y
const attribute = /\s+([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/y

// A drawing whose root gives a width or a height of 0 shows as nothing: Chromium draws an empty
// box, WebKit a crop of its own default size. The root's attributes are read from the text,
// so that the drawing never becomes part of the page (parsed, even inertly, its handlers are
// weighed against the page's policy).
export function isDrawnAtNoSize(svg) {
  const open = rootTagAt(svg)
  if (open < 0) return false
  tagName.lastIndex = open
  tagName.exec(svg)
  attribute.lastIndex = tagName.lastIndex
  for (let m = attribute.exec(svg); m; m = attribute.exec(svg)) {
    const [, name, double, single] = m
    if ((name === 'width' || name === 'height') && parseFloat(double ?? single) === 0) return true
  }
  return false
}
