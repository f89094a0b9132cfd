// Representative page, shared part: Store, Modal, Utils, syncOnline, the password dialog and the boot.
'use strict';

const RepKit = PanelKit.create({ gradients: 3, toastMs: 3200, countMs: 600, ease: 'cubic', debounceMs: 250, timer: 'clock' });
const Utils = RepKit.Utils;
const Modal = RepKit.Modal;
const h = PanelKit.h;
const Store = PanelStore('/api/representante/dashboard', RepKit.request);
const REP_KEYS = ['stats', 'transacoes', 'planos', 'sessoes', 'clientes', 'trafico24h', 'meta'];
Store.refreshAll = function () { return Store.refresh(REP_KEYS); };

function syncOnline(count) {
  document.querySelectorAll('[data-live="online"]').forEach(function (el) { el.textContent = Utils.fmtInt(count); });
}

function repName() {
  const pick = function (o) { return o && typeof o === 'object' ? (Utils.text(o.usuario) || Utils.text(o.nome)) : ''; };
  return pick(Store.get('meta')) || pick(Store.get('usuario')) || pick(Store.get('stats')) || 'Representante';
}

// The password dialog of both shells. A wrong current password is the
// handler's 401 with "erro": shown here, the dialog stays open.
function repPasswordDialog(o) {
  const U = Utils;
  Modal.form('Alterar Senha', [U.field('Senha atual', U.input('atual', { type: 'password', autocomplete: 'current-password' })),
    U.field('Nova senha', U.input('nova', { type: 'password', placeholder: 'mín. ' + PanelKit.SENHA_MINIMA.representante, autocomplete: 'new-password' })),
    U.field('Confirmar', U.input('conf', { type: 'password', autocomplete: 'new-password' }))], async function (f, close, btn) {
    const atual = U.val(f, 'atual', !o.trim ? false : true), nova = U.val(f, 'nova', !o.trim ? false : true), conf = U.val(f, 'conf', !o.trim ? false : true);
    if (!atual) { Modal.toast('Informe a senha atual.', 'warn'); return; }
    if (nova.length < PanelKit.SENHA_MINIMA.representante) { Modal.toast('Nova senha mínimo ' + PanelKit.SENHA_MINIMA.representante + ' chars.', 'warn'); return; }
    if (nova !== conf) { Modal.toast(o.mismatch, 'warn'); return; }
    const restore = U.btnLoading(btn);
    try { await API.alterarSenha({ senha_atual: atual, senha: nova }); close(); Modal.toast('Senha alterada!', 'success'); } catch (e) { restore(); Modal.toast(e.message, 'danger'); }
  }, { ok: 'Alterar' });
}

document.addEventListener('DOMContentLoaded', async function () {
  // A 401 goes to /login; any other failure leaves the modules to start with what they have.
  await Store.refresh(REP_KEYS.concat(['usuario']));
  const name = repName();
  document.querySelectorAll('[data-profile="name"]').forEach(function (el) { el.textContent = name; });
  document.querySelectorAll('[data-profile="initial"]').forEach(function (el) { el.textContent = name.charAt(0).toUpperCase(); el.style.background = Utils.avatarGrad(name); });
  MobileRep.init();
  DesktopRep.init();
});
