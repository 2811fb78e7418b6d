# A TLS key of this build tree and its pin: made once (never committed) and kept, so that what a
# build compiles in and what a server of this tree presents stay one key across configures.
# `dir` receives key.pem and a self-signed cert.pem for `subject` and `san`; `out_pin` is set to
# "sha256/<base64 SHA-256 of the SubjectPublicKeyInfo>".
function(velmor_pinned_key dir subject san out_pin)
  if(NOT EXISTS ${dir}/cert.pem)
    file(MAKE_DIRECTORY ${dir})
    execute_process(
      COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
              -keyout ${dir}/key.pem -out ${dir}/cert.pem -days 36500
              -subj ${subject} -addext subjectAltName=${san}
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(NOT result EQUAL 0)
      file(REMOVE ${dir}/key.pem ${dir}/cert.pem)
      message(FATAL_ERROR "openssl could not make the pinned certificate in ${dir}")
    endif()
  endif()
  execute_process(
    COMMAND openssl x509 -pubkey -noout -in ${dir}/cert.pem
    COMMAND openssl pkey -pubin -outform der
    COMMAND openssl dgst -sha256 -binary
    COMMAND openssl base64 -A
    OUTPUT_VARIABLE digest OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(LENGTH "${digest}" length)
  if(NOT length EQUAL 44)
    message(FATAL_ERROR "openssl could not compute the pin of ${dir}/cert.pem")
  endif()
  set(${out_pin} "sha256/${digest}" PARENT_SCOPE)
endfunction()
