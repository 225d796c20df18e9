# Gathers the distribution folder a person gets: Setup.exe, the device packages from the program
# folder, the package description and the page about it, side by side.
file(MAKE_DIRECTORY ${DIST})
file(GLOB cabs ${PACKAGE_DIR}/Kestovar*.cab)
foreach(file ${SETUP} ${SOURCE}/Kestovar.ini ${SOURCE}/Kestovar.htm ${cabs})
    get_filename_component(name ${file} NAME)
    file(COPY_FILE ${file} ${DIST}/${name} ONLY_IF_DIFFERENT)
endforeach()
