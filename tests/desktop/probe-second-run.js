// Second run of the desktop test, in the overlay's page: report what local storage kept,
// and quit on a click.
if (window.__KW__ && window.__KW__.windowLabel === 'overlay') {
  const { report } = window.__kwProbe();
  window.addEventListener('load', async () => {
    await report(`found ${localStorage.getItem('kw-desktop-probe')}`);
    document.addEventListener('click', () => window.__KW__.invoke('quit_app'), true);
    await report('ready');
  });
}
