// Password recovery page: a small step machine over the four recovery
// endpoints (1: user name, 1B: no e-mail, 1C: bind an e-mail, 2: code,
// 3: new password, then done). Server texts are shown with textContent.
(function () {
  'use strict';

  var REENVIO_SEGUNDOS = 60;
  var FALHA_REDE = 'Falha de conexão. Verifique sua internet e tente novamente.';
  var PASSOS = ['step1', 'step1b', 'step1c', 'step2', 'step3', 'stepOk'];
  var PONTO_DO_PASSO = { step1: 1, step2: 2, step3: 3 };
  var FORCA = [
    { texto: 'Digite uma senha', cor: '' },
    { texto: 'Fraca', cor: 'var(--red)' },
    { texto: 'Regular', cor: 'var(--orange)' },
    { texto: 'Boa', cor: 'var(--yellow)' },
    { texto: 'Forte', cor: 'var(--ok)' }
  ];

  var estado = { usuario: '', email: '', codigo: '', passo: 'step1' };
  var timer = null;
  var segundos = 0;

  function $(id) { return document.getElementById(id); }
  var caixas = Array.prototype.slice.call(document.querySelectorAll('.code-box'));
  var reenviar = $('btnReenviar');

  // ---- helpers -------------------------------------------------------

  function alertaDo(passo) { return $(passo).querySelector('[data-alert]'); }

  function mostrarErro(texto, passo) {
    var el = alertaDo(passo || estado.passo);
    el.textContent = texto;
    el.hidden = false;
  }

  function limparErros() {
    PASSOS.forEach(function (p) {
      var el = alertaDo(p);
      if (el) { el.textContent = ''; el.hidden = true; }
    });
  }

  function irPara(passo) {
    estado.passo = passo;
    limparErros();
    PASSOS.forEach(function (p) { $(p).hidden = p !== passo; });
    var ponto = PONTO_DO_PASSO[passo];
    $('steps').hidden = !ponto;
    document.querySelectorAll('.dot').forEach(function (d) {
      var n = Number(d.getAttribute('data-dot'));
      d.classList.toggle('active', n === ponto);
      d.classList.toggle('done', !!ponto && n < ponto);
    });
  }

  function ocupado(botao, ativo) {
    PanelKit.busy(botao, ativo, ativo ? 'Aguarde...' : botao.getAttribute('data-label'));
  }

  // postJSON resolves to {ok, status, dados}; a network failure rejects.
  async function postJSON(url, corpo) {
    var resp = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(corpo)
    });
    var dados = null;
    try { dados = await resp.json(); } catch (e) { dados = null; }
    return { ok: resp.ok, status: resp.status, dados: dados || {} };
  }

  function textoErro(dados, padrao) {
    return typeof dados.erro === 'string' && dados.erro ? dados.erro : padrao;
  }

  // ---- resend timer --------------------------------------------------

  function pararTimer() {
    if (timer !== null) { clearInterval(timer); timer = null; }
  }

  function mostrarContagem() {
    if (segundos > 0) {
      reenviar.disabled = true;
      reenviar.textContent = 'Reenviar em ' + segundos + 's';
    } else {
      reenviar.disabled = false;
      reenviar.textContent = 'Reenviar código';
    }
  }

  function iniciarTimer() {
    pararTimer();
    segundos = REENVIO_SEGUNDOS;
    mostrarContagem();
    timer = setInterval(function () {
      segundos -= 1;
      if (segundos <= 0) { segundos = 0; pararTimer(); }
      mostrarContagem();
    }, 1000);
  }

  // ---- code boxes ----------------------------------------------------

  function limparCaixas() {
    caixas.forEach(function (c) { c.value = ''; c.classList.remove('bad'); });
  }

  function codigoDigitado() {
    return caixas.map(function (c) { return c.value; }).join('');
  }

  caixas.forEach(function (caixa, i) {
    caixa.addEventListener('input', function () {
      caixa.classList.remove('bad');
      var digitos = caixa.value.replace(/\D/g, '');
      caixa.value = digitos.slice(-1);
      if (caixa.value && i < caixas.length - 1) caixas[i + 1].focus();
    });
    caixa.addEventListener('keydown', function (ev) {
      if (ev.key === 'Backspace' && !caixa.value && i > 0) {
        caixas[i - 1].focus();
      } else if (ev.key === 'Enter') {
        ev.preventDefault();
        verificarCodigo();
      }
    });
    caixa.addEventListener('paste', function (ev) {
      ev.preventDefault();
      var texto = (ev.clipboardData || window.clipboardData).getData('text') || '';
      var digitos = texto.replace(/\D/g, '').slice(0, 6);
      var ultimo = i;
      for (var k = 0; k < digitos.length && i + k < caixas.length; k++) {
        caixas[i + k].value = digitos[k];
        caixas[i + k].classList.remove('bad');
        ultimo = i + k;
      }
      caixas[Math.min(ultimo + 1, caixas.length - 1)].focus();
    });
  });

  // ---- step 1 --------------------------------------------------------

  async function verificarUsuario() {
    var campo = $('usuario');
    var usuario = campo.value.trim().toLowerCase();
    if (!usuario) { campo.focus(); return; }
    var botao = $('btnVerificarUsuario');
    ocupado(botao, true);
    limparErros();
    try {
      var r = await postJSON('/api/auth/recuperar-senha', { usuario: usuario });
      if (r.status === 422 && r.dados.sem_email === true) {
        estado.usuario = usuario;
        $('semEmailUsuario').textContent = usuario;
        irPara('step1b');
      } else if (!r.ok) {
        mostrarErro(textoErro(r.dados, 'Erro ao enviar código. Tente novamente.'), 'step1');
      } else {
        estado.usuario = usuario;
        estado.email = typeof r.dados.email_mascarado === 'string' ? r.dados.email_mascarado : '';
        abrirCodigo();
      }
    } catch (e) {
      mostrarErro(FALHA_REDE, 'step1');
    }
    ocupado(botao, false);
  }

  function voltarAoInicio() {
    pararTimer();
    estado.usuario = '';
    estado.email = '';
    estado.codigo = '';
    limparCaixas();
    irPara('step1');
  }

  // ---- steps 1B and 1C -----------------------------------------------

  function abrirCadastroEmail() {
    $('novoEmail').value = '';
    $('senhaAtual').value = '';
    irPara('step1c');
    $('novoEmail').focus();
  }

  async function vincularEmail() {
    var emailCampo = $('novoEmail');
    var senhaCampo = $('senhaAtual');
    var email = emailCampo.value.trim().toLowerCase();
    var senha = senhaCampo.value;
    if (!email) { emailCampo.focus(); return; }
    if (!senha) { senhaCampo.focus(); return; }
    var botao = $('btnVincular');
    ocupado(botao, true);
    limparErros();
    try {
      var r = await postJSON('/api/auth/vincular-email', { usuario: estado.usuario, senha: senha, email: email });
      if (!r.ok) {
        mostrarErro(textoErro(r.dados, 'Erro ao vincular e-mail. Tente novamente.'), 'step1c');
      } else {
        estado.email = typeof r.dados.email_mascarado === 'string' && r.dados.email_mascarado ? r.dados.email_mascarado : email;
        abrirCodigo();
      }
    } catch (e) {
      mostrarErro(FALHA_REDE, 'step1c');
    }
    ocupado(botao, false);
  }

  // ---- step 2 --------------------------------------------------------

  function abrirCodigo() {
    $('emailMascarado').textContent = estado.email;
    limparCaixas();
    irPara('step2');
    iniciarTimer();
    caixas[0].focus();
  }

  async function verificarCodigo() {
    var codigo = codigoDigitado();
    if (!/^\d{6}$/.test(codigo)) { caixas[0].focus(); return; }
    var botao = $('btnVerificarCodigo');
    if (botao.disabled) return;
    ocupado(botao, true);
    limparErros();
    try {
      var r = await postJSON('/api/auth/verificar-token', { usuario: estado.usuario, codigo: codigo });
      if (!r.ok) {
        caixas.forEach(function (c) { c.value = ''; c.classList.add('bad'); });
        mostrarErro(textoErro(r.dados, 'Código inválido ou expirado.'), 'step2');
        caixas[0].focus();
      } else {
        estado.codigo = codigo;
        pararTimer();
        $('novaSenha').value = '';
        $('confirmarSenha').value = '';
        atualizarForca();
        irPara('step3');
        $('novaSenha').focus();
      }
    } catch (e) {
      mostrarErro(FALHA_REDE, 'step2');
    }
    ocupado(botao, false);
  }

  // A refused resend (the account's bound of codes, say) shows the
  // server's text, which says when to ask again; the timer restarts either
  // way.
  async function reenviarCodigo() {
    if (reenviar.disabled) return;
    reenviar.disabled = true;
    reenviar.textContent = 'Enviando...';
    var erro = '';
    try {
      var r = await postJSON('/api/auth/recuperar-senha', { usuario: estado.usuario });
      if (!r.ok) erro = textoErro(r.dados, 'Erro ao reenviar o código. Tente novamente.');
    } catch (e) {
      erro = FALHA_REDE;
    }
    limparCaixas();
    iniciarTimer();
    if (erro) mostrarErro(erro, 'step2');
  }

  // ---- step 3 --------------------------------------------------------

  function pontosDaSenha(s) {
    var pontos = 0;
    if (s.length >= 8) pontos++;
    if (/[A-Z]/.test(s)) pontos++;
    if (/[0-9]/.test(s)) pontos++;
    if (/[^A-Za-z0-9]/.test(s)) pontos++;
    return pontos;
  }

  function atualizarForca() {
    var senha = $('novaSenha').value;
    var pontos = senha ? pontosDaSenha(senha) : 0;
    var nivel = senha ? FORCA[Math.max(pontos, 1)] : FORCA[0];
    document.querySelectorAll('.seg').forEach(function (seg, i) {
      seg.style.background = senha && i < pontos ? nivel.cor : '';
    });
    var texto = $('forcaTexto');
    texto.textContent = nivel.texto;
    texto.style.color = nivel.cor;
  }

  async function redefinirSenha() {
    var nova = $('novaSenha').value;
    var confirmar = $('confirmarSenha');
    limparErros();
    if (nova.length < 8) { mostrarErro('A senha deve ter no mínimo 8 caracteres.', 'step3'); return; }
    if (nova !== confirmar.value) {
      confirmar.classList.add('bad');
      setTimeout(function () { confirmar.classList.remove('bad'); }, 1500);
      mostrarErro('As senhas não coincidem.', 'step3');
      return;
    }
    var botao = $('btnRedefinir');
    ocupado(botao, true);
    try {
      var r = await postJSON('/api/auth/redefinir-senha', { usuario: estado.usuario, codigo: estado.codigo, nova_senha: nova });
      if (r.status === 400) {
        mostrarErro(textoErro(r.dados, 'Código expirado.') + ' Solicite um novo código.', 'step3');
        setTimeout(function () {
          $('usuario').value = '';
          $('novaSenha').value = '';
          confirmar.value = '';
          voltarAoInicio();
        }, 2500);
      } else if (!r.ok) {
        mostrarErro(textoErro(r.dados, 'Erro ao redefinir senha. Tente novamente.'), 'step3');
      } else {
        irPara('stepOk');
      }
    } catch (e) {
      mostrarErro(FALHA_REDE, 'step3');
    }
    ocupado(botao, false);
  }

  // ---- wiring --------------------------------------------------------

  function aoEnter(el, fn) {
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') { ev.preventDefault(); fn(); }
    });
  }

  document.querySelectorAll('[data-toggle]').forEach(function (olho) {
    olho.addEventListener('click', function () {
      var campo = $(olho.getAttribute('data-toggle'));
      var visivel = campo.type === 'password';
      campo.type = visivel ? 'text' : 'password';
      olho.classList.toggle('on', visivel);
    });
  });

  $('btnVerificarUsuario').addEventListener('click', verificarUsuario);
  aoEnter($('usuario'), verificarUsuario);
  $('btnCadastrarEmail').addEventListener('click', abrirCadastroEmail);
  $('btnVoltar1b').addEventListener('click', function () { $('usuario').value = ''; voltarAoInicio(); });
  $('btnVoltar1c').addEventListener('click', function () { irPara('step1b'); });
  aoEnter($('novoEmail'), function () { $('senhaAtual').focus(); });
  aoEnter($('senhaAtual'), vincularEmail);
  $('btnVincular').addEventListener('click', vincularEmail);
  $('btnVerificarCodigo').addEventListener('click', verificarCodigo);
  reenviar.addEventListener('click', reenviarCodigo);
  $('btnVoltar2').addEventListener('click', voltarAoInicio);
  $('novaSenha').addEventListener('input', atualizarForca);
  aoEnter($('confirmarSenha'), redefinirSenha);
  $('btnRedefinir').addEventListener('click', redefinirSenha);

  irPara('step1');
  $('usuario').focus();
})();
