// Login page: remembered login, field validation and the POST /login call.
// Every text that comes from the server is shown with textContent.
(function () {
  'use strict';

  var REMEMBER_KEY = 'remember_login';
  var MESSAGES = {
    401: 'Usuário ou senha incorretos.',
    403: 'Conta desativada. Entre em contato com o suporte.',
    429: 'Muitas tentativas. Aguarde antes de tentar novamente.'
  };

  var loginEl = document.getElementById('login');
  var senhaEl = document.getElementById('senha');
  var lembrarEl = document.getElementById('lembrar');
  var botao = document.getElementById('btnEntrar');
  var erroEl = document.getElementById('erro');
  var olho = document.getElementById('toggleSenha');

  function storage() {
    try { return window.localStorage; } catch (e) { return null; }
  }

  function mostrarErro(texto) {
    erroEl.textContent = texto;
    erroEl.hidden = false;
  }

  function esconderErro() {
    erroEl.textContent = '';
    erroEl.hidden = true;
  }

  function carregando(ativo) {
    PanelKit.busy(botao, ativo, ativo ? 'Entrando...' : 'Entrar');
  }

  function mensagemPorStatus(status, corpo) {
    if (MESSAGES[status]) return MESSAGES[status];
    if (corpo && typeof corpo.error === 'string' && corpo.error) return corpo.error;
    return 'Erro ao realizar login.';
  }

  function lembrar(login) {
    var s = storage();
    if (!s) return;
    if (lembrarEl.checked) s.setItem(REMEMBER_KEY, login);
    else s.removeItem(REMEMBER_KEY);
  }

  async function entrar() {
    if (botao.disabled) return;
    var login = loginEl.value.trim();
    var senha = senhaEl.value;
    if (!login || !senha) {
      mostrarErro('Preencha todos os campos.');
      return;
    }
    esconderErro();
    carregando(true);
    try {
      var resp = await fetch('/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify({ usuario: login, senha: senha })
      });
      var corpo = null;
      try { corpo = await resp.json(); } catch (e) { corpo = null; }
      if (resp.ok) {
        lembrar(login);
        carregando(false);
        window.location.href = (corpo && corpo.redirect) || '/';
        return;
      }
      mostrarErro(mensagemPorStatus(resp.status, corpo));
    } catch (e) {
      mostrarErro('Erro de conexão com o servidor.');
    }
    carregando(false);
  }

  function aoTeclar(ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      entrar();
    }
  }

  olho.addEventListener('click', function () {
    var visivel = senhaEl.type === 'password';
    senhaEl.type = visivel ? 'text' : 'password';
    olho.classList.toggle('on', visivel);
    olho.setAttribute('aria-label', visivel ? 'Ocultar senha' : 'Mostrar senha');
  });
  loginEl.addEventListener('keydown', aoTeclar);
  senhaEl.addEventListener('keydown', aoTeclar);
  botao.addEventListener('click', entrar);

  var s = storage();
  var salvo = s ? s.getItem(REMEMBER_KEY) : null;
  if (salvo) {
    loginEl.value = salvo;
    lembrarEl.checked = true;
  }
})();
